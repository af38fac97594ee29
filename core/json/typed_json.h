// The strict reader of typed log entries: the CloudWatch Logs batches, API
// gateway logs, WAF events and S3 notices that intakes read into fixed
// structures.
//
// One set of rules for all of them: the text is one strict JSON document
// (no comments, no trailing commas, valid UTF-8, at most
// kTypedJsonMaxDepth levels deep); a structure's member is found by its
// name in any ASCII case, and when several members of an object match one
// name the last one written wins; null leaves a field as it was; a value
// of another type than the field's fails the whole entry. What the error
// says is the caller's: these functions answer which member and what went
// wrong, the caller words it.
//
//   boost::json::value doc;
//   if (!ParseTypedJson(body, doc, error)) return false;
//   static constexpr std::string_view kNames[] = {"id", "timestamp"};
//   ReadKnownMembers(doc.get_object(), kNames, [&](size_t i, std::string_view key, const boost::json::value& v) {
//     return i == 0 ? ReadJsonText(v, ev.Id) : ReadJsonInt64(v, ev.Timestamp);
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/settings/parse.h"

namespace dorrik {

inline constexpr int kTypedJsonMaxDepth = 64;

// Parses the whole of `text` into `doc`, its nodes from `doc`'s own
// storage. False with the parser's message in `error` for anything but
// one strict document.
bool ParseTypedJson(std::string_view text, boost::json::value& doc, std::string& error);

// One entry read and dropped at once, its fields copied out: the nodes
// come from one arena, the first 4 KiB of it on the stack, where most
// entries fit.
class TypedJsonEntry {
 public:
  TypedJsonEntry() = default;
  TypedJsonEntry(const TypedJsonEntry&) = delete;
  TypedJsonEntry& operator=(const TypedJsonEntry&) = delete;

  bool Parse(std::string_view text, std::string& error) { return ParseTypedJson(text, doc_, error); }
  const boost::json::value& value() const { return doc_; }
  // Parse for an entry that is one object: `object` is the document, or
  // null for a document that is null (an empty entry, true); any other
  // document fails with `not_object` as the error.
  bool ParseObject(std::string_view text, const boost::json::object*& object, std::string& error,
                   std::string_view not_object) {
    object = nullptr;
    if (!Parse(text, error)) return false;
    if (doc_.is_null()) return true;
    object = doc_.if_object();
    if (!object) error = not_object;
    return object != nullptr;
  }

 private:
  unsigned char arena_[4096];
  boost::json::monotonic_resource mr_{arena_, sizeof arena_};
  boost::json::value doc_ = boost::json::value(boost::json::storage_ptr(&mr_));  // destroyed before the arena
};

// Calls read(index of the name in `names`, the member's name as written,
// its value) for every member of `o` whose name is one of `names` in any
// ASCII case, in the order written; stops at the first read that answers
// false and answers false too. Other members are passed over.
template <class Read>
bool ReadKnownMembers(const boost::json::object& o, std::span<const std::string_view> names, Read&& read) {
  for (const auto& m : o) {
    const std::string_view key = m.key();
    for (size_t i = 0; i < names.size(); ++i) {
      if (!settings::EqualsIgnoreCase(key, names[i])) continue;
      if (!read(i, key, m.value())) return false;
      break;
    }
  }
  return true;
}

// The member called `name` in any ASCII case (the last of several), or null.
const boost::json::value* FindMemberAnyCase(const boost::json::object& o, std::string_view name);

// A field's value: null leaves `out` as it was; false for a value of
// another type. A text is a JSON string; an int64 a whole number within
// its range (no fraction, no exponent form); a uint64 a whole number from
// 0 to its maximum.
bool ReadJsonText(const boost::json::value& v, std::string& out);
bool ReadJsonInt64(const boost::json::value& v, int64_t& out);
bool ReadJsonUint64(const boost::json::value& v, uint64_t& out);

}  // namespace dorrik
