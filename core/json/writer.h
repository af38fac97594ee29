// The one JSON writer for everything the system sends to its peers (upload
// batches, statistics, relay records, token claims, finding texts).
//
// It streams into one caller-owned buffer, with no document model in
// between, and follows one fixed configuration:
//   - members in the order they are written (callers write declaration
//     order; map keys are written sorted by the caller: std::map does it);
//   - "<", ">" and "&" as \u003c, \u003e, \u0026; U+2028 and U+2029
//     escaped; invalid UTF-8 replaced by U+FFFD; control characters as
//     \n, \r, \t or \u00XX;
//   - byte lists as padded standard base64;
//   - numbers in their shortest round-trip form, no indentation, no newline.
//
//   std::string out;
//   JsonWriter w(out);
//   w.BeginObject();
//   w.Key("Id"); w.String(rec.Id);
//   w.Key("Batch"); w.BeginArray(); ... w.EndArray();
//   w.EndObject();
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorrik {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Bytes as padded standard base64 text.
  void Bytes(std::string_view bytes);
  // An already-encoded JSON value, written as is.
  void Raw(std::string_view json);

  template <class T>
  void Member(std::string_view key, const T& v) {
    Key(key);
    Value(v);
  }

 private:
  void Value(std::string_view v) { String(v); }
  void Value(const std::string& v) { String(v); }
  void Value(const char* v) { String(v); }
  void Value(bool v) { Bool(v); }
  void Value(int v) { Int(v); }
  void Value(long v) { Int(v); }
  void Value(long long v) { Int(v); }
  void Value(unsigned v) { Uint(v); }
  void Value(unsigned long v) { Uint(v); }
  void Value(unsigned long long v) { Uint(v); }
  void Value(double v) { Double(v); }

  void Separate();

  std::string& out_;
  // One flag per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Structured values in the system's convention (alert details, statistics,
// operator dumps): a record's members in field order (the caller writes
// them), a map's members in ascending byte order of their keys, and a list
// that was never filled as null (an empty filled list is []).
//
//   WriteSortedMap(w, counts, [&](const auto& v) { w.Uint(v); });
//   WriteList(w, values, [&](const std::string& v) { w.String(v); });
template <class Map, class Each>
void WriteSortedMap(JsonWriter& w, const Map& map, Each each) {
  std::vector<const typename Map::value_type*> members;
  members.reserve(map.size());
  for (const auto& m : map) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  w.BeginObject();
  for (const auto* m : members) {
    w.Key(m->first);
    each(m->second);
  }
  w.EndObject();
}

template <class T, class Each>
void WriteList(JsonWriter& w, const std::optional<std::vector<T>>& list, Each each) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& v : *list) each(v);
  w.EndArray();
}

// The JSON text that `write` produces on a fresh writer.
template <class Write>
std::string JsonText(Write&& write) {
  std::string out;
  JsonWriter w(out);
  write(w);
  return out;
}

// Appends `s` as a quoted JSON string with the escaping above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends padded standard base64 of `bytes`.
void AppendBase64(std::string& out, std::string_view bytes);

// The same texts written at a pointer, for a writer that makes room for a
// whole record at once instead of growing a string piece by piece. `to`
// has room for at least the bytes the matching *Room function gives; each
// answers the end of what it wrote.
//
//   out.resize(at + JsonStringRoom(s.size()));
//   out.resize(WriteJsonString(out.data() + at, s) - out.data());
//
// The most a quoted JSON string of `n` bytes takes: any byte at worst as
// \u00XX, and the quotes.
constexpr size_t JsonStringRoom(size_t n) { return 6 * n + 2; }
char* WriteJsonString(char* to, std::string_view s);
// The exact length of the base64 text of `n` bytes.
constexpr size_t Base64Room(size_t n) { return (n + 2) / 3 * 4; }
char* WriteBase64(char* to, std::string_view bytes);
// Appends a double the way the system's peers expect: shortest round-trip
// digits, exponent form only below 1e-6 or from 1e21 on ("1e+21", "1e-07").
void AppendJsonDouble(std::string& out, double v);

}  // namespace dorrik
