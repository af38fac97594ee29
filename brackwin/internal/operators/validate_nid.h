// National identity number checks behind validateNid.
#pragma once

#include <string_view>

namespace brackwin::operators {

// Chilean RUT with its check character.
bool ValidChileRut(std::string_view text);
// US social security number: area, group and serial as issued.
bool ValidUsSsn(std::string_view text);

}  // namespace brackwin::operators
