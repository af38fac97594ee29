/*
 * Checks the CEF syslog parser in layers: finding the message inside a syslog line, matching its
 * header, undoing escapes, splitting the extension into keys and values, and building the
 * normalized record. The middle layers are compared with slower, simpler models written here (an
 * RE2 pattern, one pass per escape, a word-by-word split), so a faster parser must still agree
 * with them. The last tests go through Parse and look at record fields, defaults, error texts and
 * statistics counters. Those counters outlive a single parse, so tests read them first and compare
 * the difference.
 */
#include "intake/syslog/cef_parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <re2/re2.h>

#include "core/stats/stats_records.h"

namespace dorrik::syslog {
namespace {

// Ends at the seventh pipe, so whatever a test appends is the extension and nothing else.
const std::string kHead = "CEF:0|Gigamon|GigaVUE|6.0|1|http|1|";

std::string Header(const NormalizedMsgInfo&, const StringListMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? "<none>" : it->second[0];
}

NormalizedMsgPtr Parse(const std::string& text, std::string* err = nullptr) {
  // Stands in when the caller passes no error string, so the parser is handed a real string to
  // write to either way.
  std::string e;
  auto rec = parseCEFAndNormalize(text, err ? err : &e);
  return rec;
}

TEST(CefExtract, WindowOfTwoHundredBytes) {
  struct Case {
    // The four bytes of "CEF:" must lie wholly inside the first 200. At offset 196 they fill bytes
    // 196 to 199 and are found; at 197 the colon would be byte 200, one too far.
    size_t offset;
    bool found;
  } cases[] = {{0, true}, {40, true}, {196, true}, {197, false}, {250, false}};
  for (const auto& c : cases) {
    std::string text = std::string(c.offset, 'x') + "CEF:0|a|b|c|d|e|f|src=1.2.3.4";
    auto before = Get(TrafficStats.CEFStringNotFound);
    std::string err;
    auto got = extractCEFFromSyslog(text, &err);
    EXPECT_EQ(got.has_value(), c.found) << c.offset;
    if (c.found) {
      // The result starts at the marker, so the filler before it is cut off and the rest is kept
      // unchanged.
      EXPECT_EQ(*got, text.substr(c.offset));
    } else {
      EXPECT_EQ(Get(TrafficStats.CEFStringNotFound), before + 1);
      EXPECT_EQ(err, "no CEF message found in syslog: " + text);
      // The plain parser still tries the pattern on the whole text, which fails.
      std::string perr;
      EXPECT_EQ(Parse(text, &perr), nullptr);
      EXPECT_EQ(perr, "invalid CEF format: " + text);
    }
  }
}

// The header as a pattern; the parser matches it by hand.
TEST(CefHeader, MatchesLikeThePattern) {
  RE2::Options o;
  // Latin-1 makes each byte one character. With RE2's default of UTF-8, the dot would not match
  // the bytes 0xff 0xfe in the last text.
  o.set_encoding(RE2::Options::EncodingLatin1);
  // A field class accepts a newline, but the dot does not. So "a\nb" inside a field matches, while
  // "x\ny" in the extension fails, and a trailing "\r" is kept as part of the extension.
  const RE2 re("^CEF:([0-9]+)\\|([^\\|]*)\\|([^\\|]*)\\|([^\\|]*)\\|([^\\|]*)\\|([^\\|]*)\\|([^\\|]*)\\|(.*)$", o);
  ASSERT_TRUE(re.ok());
  // Seven pipes are needed, and further ones belong to the extension: "x|y|z" comes back whole.
  // The last text gives its length, 21, because it holds a zero byte; built without a length it
  // would end after "b", at 9 bytes.
  const std::string texts[] = {
      "CEF:0|a|b|c|d|e|f|src=1",   "CEF:10|||||||",          "CEF:|a|b|c|d|e|f|x",  "CEF:0a|a|b|c|d|e|f|x",
      "CEF:0|a|b|c|d|e|src=1",     "CEF:0|a|b|c|d|e|f|x|y|z", "CEF:0|a\nb|b|c|d|e|f|x", "CEF:0|a|b|c|d|e|f|x\ny",
      "CEF:0|a|b|c|d|e|f|x\r",     "cef:0|a|b|c|d|e|f|x",    " CEF:0|a|b|c|d|e|f|x", "CEF:",
      "CEF:0",                     std::string("CEF:0|a|b\0|c|d|e|f|\xff\xfe", 21),
  };
  for (const auto& t : texts) {
    std::string ext;
    // The seven null arguments skip the version and the six header fields; only the eighth group,
    // the extension, is captured.
    const bool want = RE2::FullMatch(t, re, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ext);
    auto got = MatchCEFExtension(t);
    EXPECT_EQ(got.has_value(), want) << t;
    // Both sides are tested because the expectation above does not stop the loop, and an empty
    // result must not be dereferenced.
    if (want && got) {
      EXPECT_EQ(*got, ext) << t;
    }
  }
}

// Every text of up to six bytes from the escape alphabet unescapes as five
// plain left-to-right passes, one per escape, would.
TEST(CefUnescape, AgreesWithOnePassPerEscape) {
  auto pass = [](std::string s, char second, char to) {
    std::string out;
    for (size_t r = 0; r < s.size();) {
      // A backslash that is the last byte has no partner and is copied as it stands. After a match
      // both bytes are skipped, so a pass does not look again at what it has just written.
      if (s[r] == '\\' && r + 1 < s.size() && s[r + 1] == second) {
        out += to;
        r += 2;
      } else {
        out += s[r++];
      }
    }
    return out;
  };
  const char alphabet[] = {'\\', '=', '|', 'n', 'r', 'a'};
  std::string text;
  // Depth-first walk over one shared text: push a byte, recurse, pop it. With six letters and
  // lengths 0 to 6 that makes 55,987 texts. It is a std::function because the lambda has to call
  // itself.
  std::function<void()> grow = [&] {
    std::string want = text;
    // The order of the pairs matters. Backslash, backslash, "n" becomes backslash, "n" in the
    // first pass and a newline in the fourth; with the first pair moved last, the result would be
    // a backslash and a newline.
    for (auto [second, to] : {std::pair{'\\', '\\'}, {'=', '='}, {'|', '|'}, {'n', '\n'}, {'r', '\r'}})
      want = pass(want, second, to);
    // A failed assertion returns from this call only: longer texts built on this one are skipped,
    // while its siblings are still tried.
    ASSERT_EQ(unescapeCEF(text), want) << text;
    if (text.size() == 6) return;
    for (char c : alphabet) {
      text.push_back(c);
      grow();
      text.pop_back();
    }
  };
  grow();
}

TEST(CefUnescape, EscapesInOrder) {
  EXPECT_EQ(unescapeCEF("a\\=b\\|c"), "a=b|c");
  EXPECT_EQ(unescapeCEF("x\\\\ny"), "x\ny");  // the backslash pair first, then "\n"
  EXPECT_EQ(unescapeCEF("l1\\r\\nl2"), "l1\r\nl2");
  EXPECT_EQ(unescapeCEF("plain"), "plain");
  // The explicit lengths carry the zero byte through: five bytes go in, and four come out once the
  // backslash is gone.
  EXPECT_EQ(unescapeCEFBytes(std::string("a\\=\0b", 5)), std::string("a=\0b", 4));
}

TEST(CefExtension, ValuesRunToTheNextKey) {
  std::vector<std::pair<std::string, std::string>> got;
  // "junk" precedes the first key and is dropped. The user agent keeps its inner spaces because no
  // word in it is a key followed by "=". Of the two spaces after "e=", the first is the value and
  // the second the separator. Values arrive still escaped, as "eq" shows.
  ForEachCEFExtension("junk src=1.2.3.4 ua=Mozilla/5.0 (X11; Linux) x.y_z=1 eq=a\\=b c=d e=  f=",
                      [&](std::string_view k, std::string_view v) {
                        got.emplace_back(k, v);
                        return true;
                      });
  std::vector<std::pair<std::string, std::string>> want = {
      {"src", "1.2.3.4"}, {"ua", "Mozilla/5.0 (X11; Linux)"}, {"x.y_z", "1"}, {"eq", "a\\=b"},
      {"c", "d"},         {"e", " "},                          {"f", ""}};
  EXPECT_EQ(got, want);
  got.clear();
  // An "=" with no key characters before it starts no pair.
  ForEachCEFExtension("=x no keys here", [&](std::string_view k, std::string_view v) {
    got.emplace_back(k, v);
    return true;
  });
  EXPECT_TRUE(got.empty());
}

// The split as the rule says it, word by word: a key starts at the
// extension's start or after a space, and its value runs to the space
// before the next key.
std::vector<std::pair<std::string, std::string>> SplitByWords(std::string_view ext) {
  auto key_end = [&](size_t p) {
    size_t q = p;
    while (q < ext.size() && (std::isalnum(static_cast<unsigned char>(ext[q])) || ext[q] == '_' || ext[q] == '.')) ++q;
    // Answers the position of the "=" that closes the key, or npos when the run of key characters
    // is empty or something else follows it.
    return q > p && q < ext.size() && ext[q] == '=' ? q : std::string_view::npos;
  };
  std::vector<size_t> starts;
  for (size_t p = 0; p < ext.size(); ++p)
    if ((p == 0 || ext[p - 1] == ' ') && key_end(p) != std::string_view::npos) starts.push_back(p);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < starts.size();) {
    const size_t eq = key_end(starts[i]);
    size_t j = i + 1;
    while (j < starts.size() && starts[j] <= eq) ++j;  // a "key" inside this key is none
    // Only the one space before the next key is removed. In "a=x  b=1" the keys start at 0 and 5,
    // so the end is 4 and the value is "x" plus one space.
    const size_t end = j < starts.size() ? starts[j] - 1 : ext.size();
    out.emplace_back(std::string(ext.substr(starts[i], eq - starts[i])), std::string(ext.substr(eq + 1, end - eq - 1)));
    i = j;
  }
  return out;
}

TEST(CefExtension, SplitsAsTheWordRuleOnAnyText) {
  std::vector<std::string> texts = {
      "a=b=c", "a= b=c", "a=x =y", "a=x  b=1", "=a b=1", " a=1", "a=1 ", "a.b_c=1 d-e=2 f=3", "a=\\ b=1",
      "k=v ?q=1&r=2 s=t", "k=v=w x=y=z", "x", "", "a=1 b", "a=1 b= c=", "a=1 =b c=2", "a=1 b.=2 .c=3",
  };
  // Keys of one to nine characters, right after the "=" before, and at
  // the start.
  for (int n = 1; n <= 9; ++n) {
    const std::string key(static_cast<size_t>(n), 'k');
    // For n = 2 the text is "kk=1 kk=2=kk x=kk=3 kk=", which must split into kk "1", kk "2=kk", x
    // "kk=3" and kk "". A name after "=" is not a key, since no space precedes it.
    texts.push_back(key + "=1 " + key + "=2=" + key + " x=" + key + "=3 " + key + "=");
  }
  // And random texts over the characters that matter; in the longer ones,
  // mostly key characters, so that keys and words run long.
  const char alphabet[] = "ab.=  _\\-|";
  const char keyish[] = "aZ09._=b ";
  // The fixed seed yields the same texts on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps at 32 bits by definition.
  uint32_t seed = 12345;
  for (int n = 0; n < 4000; ++n) {
    const bool long_text = n >= 3000;
    std::string t;
    seed = seed * 1103515245 + 12345;
    // The upper half of the seed is used because the low bits of such a generator repeat quickly.
    // Lengths run from 0 to 23, or to 95 for the last thousand texts.
    const size_t len = (seed >> 16) % (long_text ? 96 : 24);
    for (size_t i = 0; i < len; ++i) {
      seed = seed * 1103515245 + 12345;
      // The size less one leaves out the literal's closing zero byte.
      t.push_back(long_text ? keyish[(seed >> 16) % (sizeof keyish - 1)]
                            : alphabet[(seed >> 16) % (sizeof alphabet - 1)]);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    std::vector<std::pair<std::string, std::string>> got;
    ForEachCEFExtension(t, [&](std::string_view k, std::string_view v) {
      got.emplace_back(k, v);
      return true;
    });
    // The brackets make leading and trailing spaces visible in a failure message.
    EXPECT_EQ(got, SplitByWords(t)) << "[" << t << "]";
  }
}

TEST(CefParse, GigamonTransaction) {
  // The syslog prefix before the header makes this run cover extraction as well as parsing.
  auto rec = Parse("<14>Dec 15 10:00:00 host " + kHead +
                   "src=10.0.0.1 dst=10.0.0.2 spt=5555 dpt=443 GigamonFlowID=abc GigamonMdataSeqNum=7 "
                   "GigamonMdata_http_method=GET GigamonMdata_http_uri_raw=/a//B/?x=1 "
                   "GigamonMdata_http_user_agent=Mozilla/5.0 (X11; Linux) GigamonMdata_http_host=shop.example "
                   "GigamonMdata_http_server=node-1 GigamonMdata_http_content_type=application/json "
                   "GigamonMdata_http_code=201 GigamonMdata_http_version=1.1 GigamonMdata_http_cookie=a\\=1");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Id, "abc;seq=7");
  EXPECT_EQ(rec->HTTPReq.Method, "GET");
  // One target fills four fields: Url as received, RawUri up to the "?", Query after it, and Uri
  // in lower case with the double slash collapsed and the trailing slash removed.
  EXPECT_EQ(rec->HTTPReq.Url, "/a//B/?x=1");
  EXPECT_EQ(rec->HTTPReq.RawUri, "/a//B/");
  EXPECT_EQ(rec->HTTPReq.Query, "x=1");
  EXPECT_EQ(rec->HTTPReq.Uri, "/a/b");
  EXPECT_EQ(Header(*rec, rec->HTTPReq.Headers, "User-Agent"), "Mozilla/5.0 (X11; Linux)");
  EXPECT_EQ(Header(*rec, rec->HTTPReq.Headers, "Host"), "shop.example");
  EXPECT_EQ(Header(*rec, rec->HTTPReq.Headers, "Cookie"), "a=1");
  EXPECT_EQ(Header(*rec, rec->HTTPResp.Headers, "X-Qz-Sensor-Instance"), "node-1");
  EXPECT_EQ(Header(*rec, rec->HTTPResp.Headers, "Content-Type"), "application/json");
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 201u);
  EXPECT_EQ(rec->L7Protocol, "HTTP1.1");
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.0.0.1");
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "10.0.0.1");
  EXPECT_EQ(rec->DownstreamL3L4.DestIP, "10.0.0.2");
  EXPECT_EQ(rec->DownstreamL3L4.SourcePort, 5555u);
  EXPECT_EQ(rec->DownstreamL3L4.DestPort, 443u);
  EXPECT_EQ(rec->SensorType, "CEF Logger");
  EXPECT_EQ(rec->SensorCap, "nohb");
  EXPECT_TRUE(rec->ValidHTTPReq && rec->ValidHTTPResp);
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::MERGED_LOG);
  EXPECT_EQ(rec->Msg_header.Version, "1.0");
  EXPECT_TRUE(rec->SessionStats.StartTime.has_value());
  EXPECT_TRUE(rec->HTTPReq.SessionMetaData.empty());  // no body-partial marks
}

TEST(CefParse, KeyCases) {
  struct Case {
    const char* name;
    std::string ext;
    // Each check receives the finished record. The id cases show that key order counts: a sequence
    // number is appended only to an id already set, and an id that comes later replaces what was
    // there.
    std::function<void(const NormalizedMsgInfo&)> check;
  } cases[] = {
      {"seq after id", "GigamonFlowID=abc GigamonMdataSeqNum=7", [](auto& r) { EXPECT_EQ(r.Id, "abc;seq=7"); }},
      {"seq before id", "GigamonMdataSeqNum=7 GigamonFlowID=abc", [](auto& r) { EXPECT_EQ(r.Id, "abc"); }},
      {"seq twice", "GigamonFlowID=a GigamonMdataSeqNum=1 GigamonMdataSeqNum=2",
       [](auto& r) { EXPECT_EQ(r.Id, "a;seq=1;seq=2"); }},
      {"no id", "GigamonMdataSeqNum=7", [](auto& r) { EXPECT_EQ(r.Id, ""); }},
      {"version 1.1", "GigamonMdata_http_version=1.1", [](auto& r) { EXPECT_EQ(r.L7Protocol, "HTTP1.1"); }},
      {"version empty", "GigamonMdata_http_version= x=1", [](auto& r) { EXPECT_EQ(r.L7Protocol, "HTTP1.1"); }},
      {"no version", "src=1.1.1.1", [](auto& r) { EXPECT_EQ(r.L7Protocol, "HTTP11"); }},
      {"code not a number", "GigamonMdata_http_code=abc", [](auto& r) { EXPECT_EQ(r.HTTPResp.ResponseCode, 200u); }},
      {"empty src", "src= dst=", [](auto& r) {
         EXPECT_EQ(r.Src_info.RemoteAddress, "127.0.0.1");
         EXPECT_EQ(r.DownstreamL3L4.DestIP, "127.0.0.1");
       }},
      {"port over 32 bits", "spt=99999999999 dpt=x", [](auto& r) {
         // 99999999999 reduced to 32 bits would be 1215752191, so the expected 0 shows that an
         // oversized port is rejected, not wrapped.
         EXPECT_EQ(r.DownstreamL3L4.SourcePort, 0u);
         EXPECT_EQ(r.DownstreamL3L4.DestPort, 0u);
       }},
      {"no target", "GigamonMdata_http_method=GET", [](auto& r) {
         // A record without any target is accepted with empty fields; this differs from a target
         // whose path is empty, which the Failures test expects to be refused.
         EXPECT_EQ(r.HTTPReq.Url, "");
         EXPECT_EQ(r.HTTPReq.Uri, "");
         EXPECT_EQ(r.HTTPReq.Headers.at("Host"), std::vector<std::string>{"unknown"});
         EXPECT_EQ(r.HTTPResp.Headers.at("Content-Type"), std::vector<std::string>{"unknown"});
       }},
      {"empty host value", "GigamonMdata_http_host=", [](auto& r) {
         EXPECT_EQ(r.HTTPReq.Headers.at("Host"), std::vector<std::string>{"unknown"});
       }},
      {"method kept as written", "GigamonMdata_http_method=get", [](auto& r) { EXPECT_EQ(r.HTTPReq.Method, "get"); }},
      {"later key wins", "GigamonMdata_http_accept=a GigamonMdata_http_accept=b",
       [](auto& r) { EXPECT_EQ(r.HTTPReq.Headers.at("Accept"), std::vector<std::string>{"b"}); }},
      {"escaped backslash n", "GigamonMdata_http_referer=x\\\\ny",
       [](auto& r) { EXPECT_EQ(r.HTTPReq.Headers.at("Referer"), std::vector<std::string>{"x\ny"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto rec = Parse(kHead + c.ext, &err);
    // Stops the whole test at the first record that fails to parse, since the check below
    // dereferences it.
    ASSERT_NE(rec, nullptr) << err;
    c.check(*rec);
  }
}

TEST(CefParse, CountersOfTheDefaults) {
  auto host = Get(TrafficStats.CEFLogMissingReqHostHeader), code = Get(TrafficStats.CEFLogNoStatusCode),
       ct = Get(TrafficStats.CEFLogMissingRespContentType);
  // With only a source address given, host, status code and content type all fall back to
  // defaults, and each fallback must count exactly once.
  ASSERT_NE(Parse(kHead + "src=1.1.1.1"), nullptr);
  EXPECT_EQ(Get(TrafficStats.CEFLogMissingReqHostHeader), host + 1);
  EXPECT_EQ(Get(TrafficStats.CEFLogNoStatusCode), code + 1);
  EXPECT_EQ(Get(TrafficStats.CEFLogMissingRespContentType), ct + 1);
}

TEST(CefParse, Failures) {
  auto empty_url = Get(TrafficStats.CEFLogEmptyUrl);
  std::string err;
  // Everything before the "?" is the path, and here that is empty.
  EXPECT_EQ(Parse(kHead + "GigamonMdata_http_uri_raw=?x=1", &err), nullptr);
  EXPECT_EQ(err, "Empty URL");
  EXPECT_EQ(Get(TrafficStats.CEFLogEmptyUrl), empty_url + 1);
  // In turn: one pipe too few, a version that is not a number, a newline in the extension, and no
  // CEF at all. The same error string is reused, so equality also shows that the old message is
  // replaced, not added to.
  for (std::string bad : {"CEF:0|a|b|c|d|e|src=1", "CEF:x|a|b|c|d|e|f|src=1", "CEF:0|a|b|c|d|e|f|src=1\nmore",
                          "hello world"}) {
    EXPECT_EQ(Parse(bad, &err), nullptr) << bad;
    EXPECT_EQ(err, "invalid CEF format: " + bad);
  }
}

}  // namespace
}  // namespace dorrik::syslog
