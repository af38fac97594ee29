// The authorization scheme of a token text.
#pragma once

#include <string_view>

#include "record/metadata_types.h"

namespace dorrik {

// `basic` when the first five characters are "basic" in any case, `bearer`
// when the first six are "bearer", else none; no separator is needed after
// the word. Counts BasicTokenDetected or BearerTokenDetected.
MetaDataTokenSchemeType _metaDataGetSchemeType(std::string_view token);

}  // namespace dorrik
