// URLs in log lines without their credentials.
//
//   RedactUrlUserinfo("http://user:S3cret@h/p")  // "http://xxxxx@h/p"
//
// Any URL that reaches a log line (a sender's request URL, a proxy or
// upload setting) goes through here first: the user-information part of
// its authority, a name and often a password, is replaced by "xxxxx".
#pragma once

#include <string>
#include <string_view>

namespace dorrik {

// `url` with the part before the authority's last "@" written as "xxxxx";
// unchanged when it has no user information. A text without a scheme is
// read as starting with its authority ("user:pw@proxy:3128").
std::string RedactUrlUserinfo(std::string_view url);

}  // namespace dorrik
