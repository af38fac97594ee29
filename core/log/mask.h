// Values from outside as a log line may show them.
//
// A value a sender gave us (a URL, a header, a cookie, a token, a body, a
// raw log entry) reaches a log line, at any level, only through one of
// these. Credentials and query values never appear: what is hidden keeps
// its length or its place, so a line still shows the shape of what came.
//
//   MaskUrl("http://u:pw@h/p?token=1")          // "http://xxxxx@h/p?<hidden>"
//   MaskHeaderValue("Cookie", "sid=abc")          // "[masked 7 bytes]"
//   MaskText("got Bearer eyJhbGciOi.e30.c2ln")     // "got Bearer [masked 22 bytes]"
//   MaskJson(R"({"headers":{"cookie":"a=1"}})")   // R"({"headers":{"cookie":"[masked 3 bytes]"}})"
//   MaskProtoForLog(entry)                         // entry.ShortDebugString(), masked
//
// What counts as secret:
//  - a value under a sensitive name (IsSensitiveName): credential headers
//    (Authorization, Proxy-Authorization, API keys), cookies, tokens,
//    secrets, passwords and query texts;
//  - a JWT-shaped run ("eyJ" then base64url segments joined by dots), and
//    the credential after "Bearer " or "Basic ";
//  - a URL's user information (written "xxxxx") and its query (written
//    "<hidden>"), in a URL of its own or inside a text.
//
// All functions are pure and safe from any thread; they cost a copy of the
// value, so call them inside the level check of trace and debug lines.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace dorrik {

// The text that stands for `n` hidden bytes: "[masked N bytes]".
std::string MaskedBytes(size_t n);

// `url` with the user information of its authority written "xxxxx" and
// its query, with any fragment after it, written "<hidden>":
// "http://xxxxx@h/p?<hidden>". A text without a scheme is read as starting
// with its authority ("user:pw@proxy:3128" gives "xxxxx@proxy:3128"); a
// path alone keeps everything before its "?".
std::string MaskUrl(std::string_view url);

// True for the names (any case) whose values are secrets: those that hold
// "authorization", "cookie", "api-key", "apikey", "api_key", "token",
// "secret", "password", "passwd", "credential", "jwt" or "query".
bool IsSensitiveName(std::string_view name);

// The value to show for header (or attribute, or field) `name`: for a
// sensitive name "[masked N bytes]" (the empty value stays empty); for any
// other, the value through MaskText.
std::string MaskHeaderValue(std::string_view name, std::string_view value);

// Free text with its secrets hidden: JWT-shaped runs and the credential
// after "Bearer " or "Basic " become "[masked N bytes]"; every URL in it is
// written as MaskUrl writes it, and a path's query ("/p?a=1") as
// "/p?<hidden>"; after a sensitive name and ":" or "=" ("Cookie: ...",
// "password=..."), the value (quoted, or up to the line's end for a cookie
// or a header line, else up to the next blank, "&", ";" or ",") becomes
// "[masked N bytes]".
std::string MaskText(std::string_view text);

// A JSON text with its secrets hidden, in the same JSON form: every
// scalar under a member with a sensitive name, and under the "value" of an
// object whose "key" text is a sensitive name ({"key":"cookie","value":..}
// as protocol buffers' maps and attribute lists write it), becomes
// "[masked N bytes]"; every other string goes through MaskText. A text that
// is not JSON goes through MaskText whole.
std::string MaskJson(std::string_view json);

// A body of any kind as a trace dump may show it: a JSON body as MaskJson
// writes it, any other through MaskText.
std::string MaskBody(std::string_view body);

// The message's one-line text form (ShortDebugString) with the same rules
// as MaskJson: string fields through MaskText, and everything under the
// value of a key/value pair (a map entry, an attribute, a header) whose key
// is a sensitive name masked. Bytes fields are left as they are.
std::string MaskProtoForLog(const google::protobuf::Message& message);

}  // namespace dorrik
