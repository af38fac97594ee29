// Percent-encoding of a text for a URI (RFC 3986): the unreserved
// characters (letters, digits, "-", ".", "_", "~") stay, every other byte
// becomes "%XX" in upper case.
//
//   url = "/api/" + UriEncode(org, /*keep_slash=*/false) + "/logs";   // one path segment
//
// A value from outside that goes into a URL's path is encoded as one
// segment, so that it cannot add segments, a query or a fragment.
#pragma once

#include <string>
#include <string_view>

namespace dorrik {

// "/" stays too when `keep_slash` (a whole path already split as wanted).
std::string UriEncode(std::string_view text, bool keep_slash);

}  // namespace dorrik
