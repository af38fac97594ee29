// Replays the Core Rule Set's own regression cases for its two detector
// rules (942100 SQL injection, 941100 cross-site scripting): each request is
// taken apart into the values the rule inspects, the rule's transformations
// are applied, and the rule fires when the detector flags any of them.
#include <gtest/gtest.h>
#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "brackwin/internal/injection/injection.h"
#include "brackwin/internal/testing/corpus_gate.h"

namespace brackwin::injection {
namespace {

// Returns 0 to 15 for a hex digit in either case and -1 for any other character; the decoders
// below use the sign as their digit test.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length test comes first so that the loop never reads past the end. It also makes a cut-off
// escape such as "%4" fail, which UrlDecode then copies as plain text.
bool HexRun(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (Hex(s[at + i]) < 0) return false;
  }
  return true;
}

// Requires that HexRun has accepted the same range, because a non-digit would add -1 turned
// unsigned. "3c" gives 3 * 16 + 12 = 60.
unsigned ReadHex(const std::string& s, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 16 + static_cast<unsigned>(Hex(s[at + i]));
  return v;
}

// Form and query decoding: '+' is a blank, %XX a byte; %uXXXX too when
// `unicode` (keeping the low byte, or the ASCII form of a full-width
// character).
std::string UrlDecode(const std::string& s, bool unicode) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && unicode && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U') &&
               HexRun(s, i + 2, 4)) {
      unsigned code = ReadHex(s, i + 2, 4);
      // The full-width forms 0xff01 to 0xff5e lie 0xfee0 above ASCII 0x21 to 0x7e, so %uff1c
      // becomes 0x3c, '<'.
      if (code >= 0xff01 && code <= 0xff5e) code -= 0xfee0;
      out += static_cast<char>(code & 0xff);
      // Five here and one from the loop step over the six characters of %uXXXX.
      i += 5;
    } else if (c == '%' && HexRun(s, i + 1, 2)) {
      out += static_cast<char>(ReadHex(s, i + 1, 2));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Multi-byte UTF-8 sequences become %uXXXX (the cases are ASCII, where this
// changes nothing).
std::string Utf8ToUnicode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // Bytes below 0xc0, and a lead byte whose sequence would run past the end, are copied
    // unchanged.
    if (len == 1 || i + len > s.size()) {
      out += s[i];
      continue;
    }
    // The shift leaves the payload bits of the lead byte: masks 0x1f, 0x0f and 0x07 for lengths 2,
    // 3 and 4. The bytes EF BC 87 give 0xf, then 0x3fc, then 0xff07, which UrlDecode with
    // `unicode` turns into an apostrophe.
    unsigned code = c & (0x3f >> (len - 1));
    for (std::size_t j = 1; j < len; ++j) code = (code << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3f);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%%u%04x", code & 0xffff);
    out += buf;
    i += len - 1;
  }
  return out;
}

// Decodes numeric entities and the names in kNamed, with the closing ';' optional for both. An '&'
// that starts neither stays in the output.
std::string HtmlEntityDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
      std::size_t k = j + 1 + (hex ? 1 : 0);
      unsigned v = 0;
      std::size_t digits = 0;
      while (k < s.size() && (hex ? Hex(s[k]) >= 0 : (s[k] >= '0' && s[k] <= '9'))) {
        // A long run of digits wraps around, which does not disturb the low byte, the only part
        // kept.
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(Hex(s[k]));
        ++k;
        ++digits;
      }
      if (digits > 0) {
        out += static_cast<char>(v & 0xff);
        // Leaves i on the last character consumed, since the loop adds one.
        i = (k < s.size() && s[k] == ';') ? k : k - 1;
        continue;
      }
    }
    static const std::pair<const char*, char> kNamed[] = {
        {"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"nbsp", ' '}};
    bool done = false;
    for (auto [name, ch] : kNamed) {
      std::size_t n = std::char_traits<char>::length(name);
      // j is at most s.size(), so compare does not throw on a trailing '&'. The name only has to
      // match as a prefix, in lower case: "&ltx" gives "<x".
      if (s.compare(j, n, name) == 0) {
        out += ch;
        i = j + n - 1;
        if (i + 1 < s.size() && s[i + 1] == ';') ++i;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

std::string JsDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[i + 1];
    if ((c == 'u') && HexRun(s, i + 2, 4)) {
      unsigned code = ReadHex(s, i + 2, 4);
      if (code >= 0xff01 && code <= 0xff5e) code -= 0xfee0;
      out += static_cast<char>(code & 0xff);
      i += 5;
    } else if (c == 'x' && HexRun(s, i + 2, 2)) {
      out += static_cast<char>(ReadHex(s, i + 2, 2));
      i += 3;
    } else if (c >= '0' && c <= '7') {
      unsigned v = 0;
      std::size_t k = i + 1;
      // The bound i + 4 stops after three octal digits: \101 runs through 1, 8 and 65 and gives
      // 'A'.
      while (k < s.size() && k < i + 4 && s[k] >= '0' && s[k] <= '7')
        v = v * 8 + static_cast<unsigned>(s[k++] - '0');
      out += static_cast<char>(v & 0xff);
      i = k - 1;
    } else {
      static const std::string_view kFrom = "abfnrtv", kTo = "\a\b\f\n\r\t\v";
      std::size_t at = kFrom.find(c);
      out += at == std::string_view::npos ? c : kTo[at];
      ++i;
    }
  }
  return out;
}

// Reads up to six hex digits after a backslash and swallows one blank behind them, so "\3c script"
// gives "<script". A backslash and newline vanish together, any other escaped character stands for
// itself, and a trailing backslash is dropped, unlike in JsDecode.
std::string CssDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      if (s[i] != '\\') out += s[i];
      continue;
    }
    std::size_t k = i + 1;
    unsigned v = 0;
    while (k < s.size() && k < i + 7 && Hex(s[k]) >= 0) v = v * 16 + static_cast<unsigned>(Hex(s[k++]));
    if (k > i + 1) {
      out += static_cast<char>(v & 0xff);
      if (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n')) ++k;
      i = k - 1;
    } else if (s[k] == '\n') {
      i = k;
    } else {
      out += s[k];
      i = k;
    }
  }
  return out;
}

std::string RemoveNulls(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

// The values a rule inspects in one request: cookies and their names, some
// headers, and the names and values of query and form arguments.
std::vector<std::string> InspectedValues(const YAML::Node& input, const std::vector<std::string>& headers) {
  std::vector<std::string> values;
  auto split_args = [&](const std::string& text) {
    std::size_t start = 0;
    // After a trailing '&' start equals text.size(), where substr still returns an empty string;
    // that pair is skipped and the loop ends.
    while (start <= text.size()) {
      std::size_t amp = text.find('&', start);
      std::string pair = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      if (!pair.empty()) {
        // Only the first '=' splits: "a=b=c" yields "a" and "b=c". Decoding comes after splitting
        // so that an encoded %26 or %3D stays inside its value.
        std::size_t eq = pair.find('=');
        values.push_back(UrlDecode(pair.substr(0, eq), false));
        if (eq != std::string::npos) values.push_back(UrlDecode(pair.substr(eq + 1), false));
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  };
  std::string uri = input["uri"] ? input["uri"].as<std::string>() : "";
  if (std::size_t q = uri.find('?'); q != std::string::npos) split_args(uri.substr(q + 1));
  std::string content_type;
  if (const YAML::Node& h = input["headers"]) {
    for (const auto& kv : h) {
      std::string name = kv.first.as<std::string>();
      std::string value = kv.second.as<std::string>();
      if (strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
      if (strcasecmp(name.c_str(), "Cookie") == 0) {
        std::size_t start = 0;
        while (start < value.size()) {
          std::size_t semi = value.find(';', start);
          std::string c = value.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
          // Drops the blanks after a ';'. For a piece made only of blanks the search returns npos
          // and erase clears it all.
          c.erase(0, c.find_first_not_of(' '));
          std::size_t eq = c.find('=');
          values.push_back(c.substr(0, eq));
          if (eq != std::string::npos) values.push_back(c.substr(eq + 1));
          if (semi == std::string::npos) break;
          start = semi + 1;
        }
      }
      for (const std::string& wanted : headers) {
        if (strcasecmp(name.c_str(), wanted.c_str()) == 0) values.push_back(value);
      }
    }
  }
  // A body without a Content-Type counts as a form. This must follow the header loop, which sets
  // content_type.
  if (input["data"] && (content_type.empty() || content_type.find("urlencoded") != std::string::npos)) {
    split_args(input["data"].as<std::string>());
  }
  return values;
}

// Counts stages, not tests: passed plus the size of misses equals total, and a test with two
// failing stages is listed twice.
struct Tally {
  int passed = 0;
  int total = 0;
  std::vector<std::string> misses;
};

Tally Replay(const std::string& file, int rule, const std::vector<std::string>& headers,
             const std::function<std::string(const std::string&)>& transform,
             const std::function<bool(const std::string&)>& detect) {
  Tally t;
  YAML::Node doc = YAML::LoadFile(file);
  for (const auto& test : doc["tests"]) {
    for (const auto& stage : test["stages"]) {
      const YAML::Node log = stage["output"]["log"];
      bool expect = false, forbid = false;
      for (const auto& id : log["expect_ids"]) expect |= id.as<int>() == rule;
      for (const auto& id : log["no_expect_ids"]) forbid |= id.as<int>() == rule;
      // Stages that name only other rules stay out of the tally.
      if (!expect && !forbid) continue;
      bool fired = false;
      for (const std::string& v : InspectedValues(stage["input"], headers)) fired |= detect(transform(v));
      ++t.total;
      // When the rule appears only under no_expect_ids, expect is false and the stage passes if no
      // value fired.
      if (fired == expect) {
        ++t.passed;
      } else {
        t.misses.push_back("test " + test["test_id"].as<std::string>());
      }
    }
  }
  return t;
}

std::string Dir() { return std::string(DORRIK_CRS_TESTS_DIR) + "/"; }

void Check(const char* name, const Tally& t) {
  std::printf("%s: %d of %d regression cases reproduced\n", name, t.passed, t.total);
  for (const std::string& m : t.misses) std::printf("  missed %s\n", m.c_str());
  // Without this an empty corpus would satisfy the next check, as 0 >= 0.
  ASSERT_GT(t.total, 0);
  // A 95 percent floor in whole numbers: of 40 cases, 38 are enough (3800 >= 3800) and 37 are not
  // (3700).
  EXPECT_GE(t.passed * 100, t.total * 95) << name;
}

TEST(CrsCorpus, SqlInjectionRule) {
  std::string file = Dir() + "REQUEST-942-APPLICATION-ATTACK-SQLI/942100.yaml";
  if (!std::filesystem::exists(file)) BRACKWIN_RULE_SET_MISSING("no corpus at " + file);
  // Arguments were already decoded once by InspectedValues, so "%2527" arrives as "%27" and
  // becomes an apostrophe here. Nulls are removed last to catch those that %00 produces.
  Tally t = Replay(
      file, 942100, {"User-Agent", "Referer"},
      [](const std::string& v) { return RemoveNulls(UrlDecode(Utf8ToUnicode(v), true)); },
      [](const std::string& v) { return DetectSQLi(v).injection; });
  Check("942100", t);
}

TEST(CrsCorpus, CrossSiteScriptingRule) {
  std::string file = Dir() + "REQUEST-941-APPLICATION-ATTACK-XSS/941100.yaml";
  if (!std::filesystem::exists(file)) BRACKWIN_RULE_SET_MISSING("no corpus at " + file);
  Tally t = Replay(
      file, 941100, {"User-Agent"},
      [](const std::string& v) {
        // Runs from the innermost call outwards. JsDecode must come before CssDecode, which
        // consumes every backslash: "&#92;x3c" becomes "\x3c" and then '<'.
        return RemoveNulls(CssDecode(JsDecode(HtmlEntityDecode(UrlDecode(Utf8ToUnicode(v), true)))));
      },
      [](const std::string& v) { return DetectXSS(v); });
  Check("941100", t);
}

}  // namespace
}  // namespace brackwin::injection
