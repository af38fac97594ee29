/*
 * Turns a JSON or YAML file into one boost::json::value, so callers need not care which format it
 * had. ReadDocumentFile picks the parser from the file suffix, reads the bytes under a size cap
 * and puts the path in front of a parser's message. JSON text goes straight to Boost.JSON; YAML
 * text first becomes a yaml-cpp node tree, which YamlConverter walks recursively while PlainScalar
 * gives unquoted scalars their type. Failures, including standard exceptions thrown by yaml-cpp,
 * come back as false with a text in `error`, which stays untouched on success.
 */
#include "detection/openapi/document_file.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <yaml-cpp/yaml.h>

namespace dorrik::openapi {
namespace {

// The size test must come first: without it the subtraction would wrap for a short `s`. The
// comparison is case-sensitive, so "API.JSON" does not match ".json".
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// YAML 1.2 core schema resolution of a plain (unquoted) scalar.
boost::json::value PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  const char* b = s.data();
  const char* e = b + s.size();
  const char* p = b;
  if (*p == '+' || *p == '-') ++p;
  if (p == e) return boost::json::string(s);
  // Only unsigned text gets here: "0x1F" gives 31 and "0o17" gives 15, while "-0x1F" fails the
  // digit scan below and stays a string. A plain leading zero means nothing special, so "017" is
  // decimal 17.
  if (e - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'o') && p == b) {
    int base = p[1] == 'x' ? 16 : 8;
    uint64_t v = 0;
    auto r = std::from_chars(p + 2, e, v, base);
    if (r.ec == std::errc() && r.ptr == e) {
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
      return v;
    }
    return boost::json::string(s);
  }
  bool digits = false, dot = false, exp = false;
  const char* q = p;
  while (q < e && *q >= '0' && *q <= '9') ++q, digits = true;
  if (q < e && *q == '.') {
    dot = true;
    ++q;
    while (q < e && *q >= '0' && *q <= '9') ++q, digits = true;
  }
  // An exponent counts only after a mantissa digit and needs a digit of its own, so "1e" stays a
  // string and "1e3" becomes a double.
  if (digits && q < e && (*q == 'e' || *q == 'E')) {
    exp = true;
    ++q;
    if (q < e && (*q == '+' || *q == '-')) ++q;
    const char* d = q;
    while (q < e && *q >= '0' && *q <= '9') ++q;
    if (q == d) return boost::json::string(s);
  }
  if (!digits || q != e) return boost::json::string(s);
  // Signed is tried before unsigned, so 9223372036854775808 (one above the int64 maximum) is kept
  // exactly as uint64. An integer that fits neither falls through to strtod and becomes a rounded
  // double.
  if (!dot && !exp) {
    int64_t v = 0;
    // std::from_chars accepts a leading minus but no plus, so the plus is skipped.
    const char* start = *b == '+' ? b + 1 : b;
    auto r = std::from_chars(start, e, v);
    if (r.ec == std::errc() && r.ptr == e) return v;
    uint64_t u = 0;
    r = std::from_chars(start, e, u);
    if (r.ec == std::errc() && r.ptr == e) return u;
  }
  errno = 0;
  double d = std::strtod(s.c_str(), nullptr);
  return d;
}

// Use a new instance for each document, as `nodes` adds up over the whole walk.
struct YamlConverter {
  size_t nodes = 0;
  std::string error;

  // Writes `*out` only once the whole subtree has converted, so a failure leaves it as it was.
  bool Convert(const YAML::Node& n, boost::json::value* out, int depth) {
    // An aliased node is counted again at each place it is used, so the limit applies to the
    // expanded size.
    if (++nodes > kMaxYamlNodes) {
      error = "document has too many values";
      return false;
    }
    if (depth > kMaxDocumentDepth) {
      error = "document nests too deeply";
      return false;
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        *out = nullptr;
        return true;
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        // yaml-cpp tags quoted scalars "!", which is what keeps "200" in quotes a string.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") {
          *out = boost::json::string(n.Scalar());
        } else {
          *out = PlainScalar(n.Scalar());
        }
        return true;
      }
      case YAML::NodeType::Sequence: {
        boost::json::array a;
        a.reserve(n.size());
        for (const auto& item : n) {
          boost::json::value v;
          if (!Convert(item, &v, depth + 1)) return false;
          a.push_back(std::move(v));
        }
        *out = std::move(a);
        return true;
      }
      case YAML::NodeType::Map: {
        boost::json::object o;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) {
            error = "document has a map key that is not a scalar";
            return false;
          }
          boost::json::value v;
          if (!Convert(kv.second, &v, depth + 1)) return false;
          // Keys use their raw text without PlainScalar; if two have the same text, the later
          // value replaces the earlier.
          o[kv.first.Scalar()] = std::move(v);
        }
        *out = std::move(o);
        return true;
      }
    }
    *out = nullptr;
    return true;
  }
};

}  // namespace

bool ParseJson(std::string_view text, boost::json::value* out, std::string* error) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDocumentDepth;
  boost::system::error_code ec;
  *out = boost::json::parse(text, ec, {}, opts);
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

bool ParseYaml(std::string_view text, boost::json::value* out, std::string* error) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  YamlConverter c;
  try {
    if (!c.Convert(root, out, 0)) {
      *error = c.error;
      return false;
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

bool ReadDocumentFile(const std::string& path, boost::json::value* out, std::string* error) {
  bool json = EndsWith(path, ".json");
  bool yaml = EndsWith(path, ".yaml") || EndsWith(path, ".yml");
  if (!json && !yaml) {
    *error = "file extension not supported: " + path;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[64 * 1024];
  // The last read usually comes up short and sets the fail bit, yet gcount() still reports its
  // bytes, so they are appended before the stream is tested again. Checking the size per chunk
  // stops an oversized file at most one buffer past the limit.
  while (in) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxDocumentBytes) {
      *error = "file " + path + " is larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
      return false;
    }
  }
  // Reaching the end also ends the loop, so only bad() marks a real read error here.
  if (in.bad()) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  bool ok = json ? ParseJson(text, out, &why) : ParseYaml(text, out, &why);
  if (!ok) *error = path + ": " + why;
  return ok;
}

}  // namespace dorrik::openapi
