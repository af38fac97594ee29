/*
 * Checks the redaction against a table of URLs and expected texts: user information in several
 * authority forms, an "@" outside the authority, and texts that must come back unchanged.
 */
#include "core/log/url_redact.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

TEST(RedactUrlUserinfo, HidesTheUserInformationOnly) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://user:S3cret@h/p%zz", "http://xxxxx@h/p%zz"},
      {"https://user@h:8443/p?q=1", "https://xxxxx@h:8443/p?q=1"},
      {"http://a:b@c@h/p", "http://xxxxx@h/p"},  // the last "@" ends it
      {"http://u:p@[::1]:80", "http://xxxxx@[::1]:80"},
      {"//u:p@h/p", "//xxxxx@h/p"},
      {"u:p@proxy:3128", "xxxxx@proxy:3128"},
      {"http://h/p@q", "http://h/p@q"},        // "@" in the path
      {"http://h/p?x=a@b", "http://h/p?x=a@b"},  // and in the query
      {"http://h#u@f", "http://h#u@f"},
      {"/p@q", "/p@q"},
      {"http://h:80/p", "http://h:80/p"},
      {"", ""},
  };
  // EXPECT_EQ goes on after a mismatch, so the URL is printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(RedactUrlUserinfo(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace dorrik
