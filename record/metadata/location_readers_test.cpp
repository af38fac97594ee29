/*
 * Exercises the location words, the cookie parser and the header reader through tables of inputs
 * and expected results. Log capture serves as a second check, on which lines appear and at what
 * level. The cookie table calls the parser directly, while the header tests reach it through a
 * configured location, built by `HeaderLoc`.
 */
#include "record/metadata/location_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// Words match by their beginning and in any case, so "req.headers" and "resp.bodyx" still resolve.
// "Query" does not, because the table holds it only behind "req." or "request.".
TEST(MetaDataLocationWordsTest, PrefixesInAnyCase) {
  const struct {
    std::string word;
    MetaDataLocation want;
  } cases[] = {
      {"REQ.HEADER", MetaDataLocation::RequestHeader},   {"request.Header.x", MetaDataLocation::RequestHeader},
      {"req.headers", MetaDataLocation::RequestHeader},  {"req.path", MetaDataLocation::RequestPath},
      {"request.path", MetaDataLocation::RequestPath},   {"req.uri.x", MetaDataLocation::RequestURI},
      {"Request.Query", MetaDataLocation::RequestQuery}, {"req.body", MetaDataLocation::RequestBody},
      {"resp.header", MetaDataLocation::ResponseHeader}, {"response.header", MetaDataLocation::ResponseHeader},
      {"resp.bodyx", MetaDataLocation::ResponseBody},    {"response.body", MetaDataLocation::ResponseBody},
      {"Upstream.IP", MetaDataLocation::UpstreamIP},     {"composite", MetaDataLocation::Composite},
  };
  testing::LogCapture log(log::Level::Error);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(metaDataLocationStringToType(c.word), c.want);
  }
  // Has to come before the unknown words below, which add error lines of their own.
  EXPECT_TRUE(log.Messages().empty());

  EXPECT_EQ(metaDataLocationStringToType("Query"), MetaDataLocation::Unknown);
  EXPECT_EQ(metaDataLocationStringToType(""), MetaDataLocation::Unknown);
  // One line for each unknown word, in call order; the first shows the word already lower-cased,
  // and the empty word leaves nothing after the colon.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"metaDataLocationStringToType: unknown location:query",
                                                      "metaDataLocationStringToType: unknown location:"}));
}

// An empty `want` stands for a missing cookie as well as one without a value, since the reader
// answers both alike. In "sid=a\\b; sid=c" the first pair is dropped as malformed, so the search
// goes on to the second and gives "c".
TEST(MetaDataCookieMorselTest, Table) {
  const struct {
    std::string header;
    std::string name;
    std::string want;
  } cases[] = {
      {"a=1; SID=xyz", "sid", "xyz"},
      {"\"a=1; SID=xyz\"", "sid", "xyz"},           // the whole value quoted
      {"\"a=1; SID=xyz", "sid", "xyz"},             // only a leading quote
      {"\"", "sid", ""},                            // a lone quote
      {"sid=\"quoted\"", "sid", "quoted"},          // a quoted cookie value
      {"a=1;sid=first;sid=second", "sid", "first"},  // the first wins
      {"  sid=v  ;a=1", "sid", "v"},
      {"bad name=1; sid=ok", "sid", "ok"},
      {"sid=a\\b; sid=c", "sid", "c"},              // a backslash makes a pair malformed
      {"s id=x", "s id", ""},                       // a name that is no token
      {"SID=xyz", "SID", ""},                       // the wanted name comes lower-cased
      {"a=1", "sid", ""},
      {"", "sid", ""},
      {"sid", "sid", ""},                           // a bare name has an empty value
      {"sid=", "sid", ""},
      {"x=1; sid=a=b", "sid", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " / " + c.name);
    EXPECT_EQ(metaDataGetCookieMorsel(c.header, c.name), c.want);
  }
  // The counter is shared by the whole process and the table above has already raised it, so only
  // the difference is compared. Of the two calls, the one that finds its cookie adds 1 and the
  // miss adds nothing.
  const uint64_t before = Get(MetaDataStats.CookieMorselGets);
  metaDataGetCookieMorsel("sid=1", "sid");
  metaDataGetCookieMorsel("other=1", "sid");
  EXPECT_EQ(Get(MetaDataStats.CookieMorselGets), before + 1);
}

// Builds a request-header location; `sub` is a header name, or a header name, "." and a cookie
// name.
MetaDataType HeaderLoc(std::string sub, bool cookie) {
  MetaDataType m;
  m.Loc = MetaDataLocation::RequestHeader;
  m.SubLocation = std::move(sub);
  m.IsCookie = cookie;
  return m;
}

TEST(MetaDataHeaderReaderTest, HeadersAndCookies) {
  NormalizedMsgInfo rec;
  rec.Id = "r1";
  // Keys are written in canonical form, as the reader looks up the configured header name.
  // "Authorization" has two values to show that the first is returned, and "Empty" has a key with
  // no values, which must read like an absent header.
  const StringListMap headers = {
      {"Authorization", {"Basic abc", "x"}},
      {"Cookie", {"a=1; SID=xyz"}},
      {"Quoted", {"\"a=1; SID=xyz\""}},
      {"Empty", {}},
  };
  const struct {
    std::string sub;
    bool cookie;
    std::string want;
  } cases[] = {
      {"Authorization", false, "Basic abc"},
      {"Cookie.sid", true, "xyz"},
      {"Quoted.sid", true, "xyz"},
      {"Cookie.none", true, ""},
      {"Missing", false, ""},
      {"Missing.sid", true, ""},
      {"Empty", false, ""},
      {"Cookie.sid", false, "a=1; SID=xyz"},  // not a cookie location: the header before the "."
  };
  // Made without a level, unlike the error-only capture above, because the expectations below look
  // for the reader's trace lines.
  testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    EXPECT_EQ(metaDataGetFromLocationHeader(rec, HeaderLoc(c.sub, c.cookie), headers), c.want);
  }
  EXPECT_TRUE(log.Has("found header:Authorization"));
  EXPECT_TRUE(log.Has("Looking for morshel:sid under Cookie"));

  // A cookie location without a cookie name is a configuration fault.
  log.Clear();
  // The header exists here, which matters: for a missing one the reader returns before it looks
  // for a cookie name, and no error is logged.
  EXPECT_EQ(metaDataGetFromLocationHeader(rec, HeaderLoc("Cookie", true), headers), "");
  EXPECT_TRUE(log.Has("Cookie header:Cookie found, but no morshel in config"));
  EXPECT_NE(log.LineOf("Cookie header:").find("level=error"), std::string::npos);

  // No line carries a value.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("xyz"), std::string::npos) << line;
}

}  // namespace
}  // namespace dorrik
