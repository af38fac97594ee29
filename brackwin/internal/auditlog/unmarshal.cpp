// Reading a "json" audit record back into a Log.
#include <boost/json.hpp>

#include <limits>

#include "brackwin/internal/auditlog/auditlog.h"

namespace brackwin::auditlog {
namespace {

namespace json = boost::json;

// Thrown for a value of the wrong kind; caught at the top.
struct KindError {
  std::string text;
};

// Declared noreturn so that callers such as Int may end with it and need no return value.
[[noreturn]] void Mismatch(std::string_view key, std::string_view want) {
  throw KindError{"cannot unmarshal into field " + std::string(key) + " of type " + std::string(want)};
}

// Gives nullptr for a JSON null and throws for any other non-object, so callers can treat null
// like an absent member.
const json::object* Object(const json::value& v, std::string_view key) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) Mismatch(key, "object");
  return &v.get_object();
}

// A missing key and a null both give an empty string; only a value of another kind throws.
std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) Mismatch(key, "string");
  return std::string(it->value().get_string());
}

// Reads an integer that must fit T; missing and null give 0. Numbers parsed as floating point are
// refused even when whole, so 1.0 throws.
template <class T>
T Int(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return 0;
  const json::value& v = it->value();
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    // The range test must precede the cast, which would otherwise change the value: 3000000000
    // read as a 32-bit int throws here.
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) Mismatch(key, "integer");
    return static_cast<T>(n);
  }
  // Boost.JSON parses into uint64 only what exceeds int64, such as 9223372036854775808, so parsed
  // numbers of this kind end in the mismatch below.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
    return static_cast<T>(v.get_uint64());
  Mismatch(key, "integer");
}

// Null gives an empty list, which matches the formatter writing empty lists as null. A null inside
// the array is not a string and throws.
std::vector<std::string> Strings(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) Mismatch(key, "list");
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) Mismatch(key, "string");
    out.emplace_back(e.get_string());
  }
  return out;
}

std::vector<std::string> Strings(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::vector<std::string>{} : Strings(it->value(), key);
}

// Keeps unset and empty apart: a missing or null "headers" gives nullopt, while {} gives an empty
// map.
std::optional<Headers> HeaderMap(const json::object& o) {
  auto it = o.find("headers");
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  // Null was handled above, so this pointer cannot be null when the loop dereferences it.
  const json::object* h = Object(it->value(), "headers");
  Headers out;
  for (const auto& [name, values] : *h) out[std::string(name)] = Strings(values, "headers");
  return out;
}

// Returns nullptr for both a missing and a null member. The pointer refers into the parsed
// document, so it must not outlive it.
const json::object* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : Object(it->value(), key);
}

auditlog::Transaction ReadTransaction(const json::object& o) {
  auditlog::Transaction t;
  t.Timestamp = Str(o, "timestamp");
  t.UnixTimestamp = Int<int64_t>(o, "unix_timestamp");
  t.ID = Str(o, "id");
  t.ClientIP = Str(o, "client_ip");
  t.ClientPort = Int<int>(o, "client_port");
  t.HostIP = Str(o, "host_ip");
  t.HostPort = Int<int>(o, "host_port");
  t.ServerID = Str(o, "server_id");
  // The presence of the object decides whether the optional is set: "request": {} gives a Request
  // with empty fields, while a missing or null one leaves it unset.
  if (const json::object* r = Member(o, "request")) {
    auto& q = t.Request_.emplace();
    q.Method = Str(*r, "method");
    q.Protocol = Str(*r, "protocol");
    q.URI = Str(*r, "uri");
    q.HTTPVersion = Str(*r, "http_version");
    q.Headers_ = HeaderMap(*r);
    q.Body = Str(*r, "body");
    if (auto it = r->find("files"); it != r->end() && !it->value().is_null()) {
      if (!it->value().is_array()) Mismatch("files", "list");
      auto& files = q.Files.emplace();
      for (const auto& f : it->value().get_array()) {
        const json::object* fo = Object(f, "files");
        // Unlike a null message, a null file entry is an error.
        if (fo == nullptr) Mismatch("files", "object");
        files.push_back({Str(*fo, "name"), Int<int64_t>(*fo, "size"), Str(*fo, "mime")});
      }
    }
  }
  if (const json::object* r = Member(o, "response")) {
    auto& p = t.Response_.emplace();
    p.Protocol = Str(*r, "protocol");
    p.Status = Int<int>(*r, "status");
    p.Headers_ = HeaderMap(*r);
    p.Body = Str(*r, "body");
  }
  if (const json::object* r = Member(o, "producer")) {
    // The initializers are positional and must follow the field order of Producer; four
    // neighbouring strings swapped by mistake would still compile.
    t.Producer_ = Producer{Str(*r, "connector"), Str(*r, "version"),   Str(*r, "server"),
                           Str(*r, "rule_engine"), Str(*r, "stopwatch"), Strings(*r, "rulesets")};
  }
  return t;
}

// A null entry gives a default Message, so the list keeps its length and positions.
Message ReadMessage(const json::value& v) {
  const json::object* o = Object(v, "messages");
  if (o == nullptr) return {};
  Message m;
  m.Actionset = Str(*o, "actionset");
  m.Message_ = Str(*o, "message");
  if (const json::object* d = Member(*o, "data")) {
    auto& md = m.Data;
    md.File = Str(*d, "file");
    md.Line = Int<int>(*d, "line");
    md.ID = Int<int>(*d, "id");
    md.Rev = Str(*d, "rev");
    md.Msg = Str(*d, "msg");
    md.Data = Str(*d, "data");
    md.Severity = Int<int>(*d, "severity");
    md.Ver = Str(*d, "ver");
    md.Maturity = Int<int>(*d, "maturity");
    md.Accuracy = Int<int>(*d, "accuracy");
    md.Tags = Strings(*d, "tags");
    md.Raw = Str(*d, "raw");
  }
  return m;
}

}  // namespace

// Returns an empty string on success and otherwise the parser's or the mismatch text. Unknown keys
// are ignored.
std::string Log::UnmarshalJSON(std::string_view data) {
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(data.data(), data.size()), ec);
  if (ec) return ec.message();
  try {
    const json::object* root = Object(doc, "log");
    if (root == nullptr) return {};  // null leaves the record as it is
    // Everything is read into locals and moved into the record at the end, so a mismatch thrown
    // halfway leaves the old contents in place. A missing "transaction" or "messages" replaces the
    // old value with an empty one.
    auditlog::Transaction t;
    if (const json::object* o = Member(*root, "transaction")) t = ReadTransaction(*o);
    std::vector<Message> messages;
    if (auto it = root->find("messages"); it != root->end() && !it->value().is_null()) {
      if (!it->value().is_array()) Mismatch("messages", "list");
      for (const auto& m : it->value().get_array()) messages.push_back(ReadMessage(m));
    }
    Transaction_ = std::move(t);
    Messages = std::move(messages);
  } catch (const KindError& e) {
    return e.text;
  }
  return {};
}

}  // namespace brackwin::auditlog
