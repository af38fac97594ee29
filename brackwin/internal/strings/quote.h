// Double-quoted literal form of a text, as the engine's log lines and error
// messages write values: backslash before '"' and '\\'; \a \b \f \n \r \t \v;
// other control characters, DEL and bytes that are not valid UTF-8 as \xHH;
// other non-printable characters as \uHHHH or \UHHHHHHHH; printable text
// unchanged. The result is one line and reads back unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace brackwin::strings {

void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace brackwin::strings
