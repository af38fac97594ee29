// F5 ASM CEF lines: the extension key cs3 carries the whole raw HTTP
// request (request line, headers, body) with CEF escapes, up to the end of
// the datagram; addresses, ports and the status code come from the other
// extension keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record/normalized_msg_info.h"

namespace dorrik::syslog {

// The bytes after the first "cs3=" to the end of the datagram, or nothing
// with "ASM CEF: cs3 not found" or "ASM CEF: cs3 is empty" in `error`.
std::optional<std::string_view> extractCS3FromASMCEF(std::string_view datagram, std::string* error);

// The value of extension key `key` in the part of the datagram before
// "cs3=": after the first " key=" (or "key=" at the very start) up to the
// next space. The raw request is the client's own text, so it is never
// searched. Answers nothing when the key is missing or its value empty.
std::optional<std::string_view> ASMCEFLookup(std::string_view datagram, std::string_view key);

// One datagram to a record, or nullptr with the error in `error`.
NormalizedMsgPtr parseASMCEFAndNormalize(std::string_view datagram, std::string* error);

}  // namespace dorrik::syslog
