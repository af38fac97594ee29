// The built-in transformations, by the names the rule language uses. Each
// follows the contract of transformation.h. What each reports as changed:
//
//   always:  hexEncode, length, lowercase, md5, removeNulls, sha1
//   never:   none
//   when the value holds a trigger:  cmdLine (blank, tab, CR, LF, '"', '\'',
//            '(', ',', '/', ';', '\\', '^' or A-Z), cssDecode (a backslash),
//            urlDecode and urlDecodeUni ('%' or '+')
//   otherwise when the output differs from the input.
#pragma once

#include "brackwin/internal/transformations/transformation.h"

namespace brackwin::transformations {

Result Base64Decode(std::string_view input, std::string& buffer);
Result CmdLine(std::string_view input, std::string& buffer);
Result CompressWhitespace(std::string_view input, std::string& buffer);
Result CssDecode(std::string_view input, std::string& buffer);
Result EscapeSeqDecode(std::string_view input, std::string& buffer);
Result HexEncode(std::string_view input, std::string& buffer);
Result HtmlEntityDecode(std::string_view input, std::string& buffer);
Result JsDecode(std::string_view input, std::string& buffer);
Result Length(std::string_view input, std::string& buffer);
Result Lowercase(std::string_view input, std::string& buffer);
Result MD5(std::string_view input, std::string& buffer);
Result None(std::string_view input, std::string& buffer);
Result NormalisePath(std::string_view input, std::string& buffer);
Result NormalisePathWin(std::string_view input, std::string& buffer);
Result RemoveComments(std::string_view input, std::string& buffer);
Result RemoveCommentsChar(std::string_view input, std::string& buffer);
Result RemoveNulls(std::string_view input, std::string& buffer);
Result RemoveWhitespace(std::string_view input, std::string& buffer);
Result ReplaceComments(std::string_view input, std::string& buffer);
Result ReplaceNulls(std::string_view input, std::string& buffer);
Result SHA1(std::string_view input, std::string& buffer);
Result Trim(std::string_view input, std::string& buffer);
Result TrimLeft(std::string_view input, std::string& buffer);
Result TrimRight(std::string_view input, std::string& buffer);
Result URLDecode(std::string_view input, std::string& buffer);
Result URLDecodeUni(std::string_view input, std::string& buffer);
Result URLEncode(std::string_view input, std::string& buffer);
Result UTF8ToUnicode(std::string_view input, std::string& buffer);

}  // namespace brackwin::transformations
