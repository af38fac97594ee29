// The JSON path query: one value picked out of a JSON text by a dotted path,
// read only as far as the path needs.
//
// Path syntax (shared with the JSON path editor):
//   "a.b.c"      member c of member b of member a;
//   "a.1"        element 1 of the list a (on an object, "1" is a key);
//   "a.#.id"     the member id of every element of a, as a list (elements
//                without it are left out; "#" may repeat, giving nested lists);
//   "a.#"        the number of elements of the list a.
//
// The text is read leniently: nothing after the value found is looked at,
// and only the nesting of what lies before it is followed, so a body cut
// short or broken after the member still answers. The value itself must be
// complete (a closed string, object or list; a well-formed literal).
//
// Hostile input is bounded: a path of 512 components or more finds
// nothing, and values of any nesting depth are skipped without recursion,
// so neither can exhaust the stack.
//
// The answer is a view: `raw` points into the queried text, so the text must
// outlive the result. Only a "#" answer (a list put together from several
// places, or a count) owns its bytes; it keeps them alive across copies.
//
//   JsonResult r = JsonGet(body, "user.id");
//   if (r.Exists()) {
//     std::string scratch;
//     std::string_view text = r.TextView(scratch);  // no allocation for most scalars
//   }
//
// Thread-safe: no state; a result is a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dorrik {

// The kinds of value, in this order ("JSON" is an object or a list).
enum class JsonKind : uint8_t { kNull, kFalse, kNumber, kString, kTrue, kJson };

// "Null", "False", "Number", "String", "True" or "JSON".
std::string_view JsonKindName(JsonKind kind);

class JsonResult {
 public:
  JsonResult() = default;

  // Whether the path led to a value.
  bool Exists() const { return !raw_.empty(); }
  JsonKind kind() const { return kind_; }
  // The value's JSON text exactly as written (a string with its quotes).
  std::string_view raw() const { return raw_; }
  // Byte offset of `raw` in the queried text; npos for a "#" answer, whose
  // bytes are its own.
  size_t index() const { return index_; }

  bool IsObject() const { return kind_ == JsonKind::kJson && raw_.front() == '{'; }
  bool IsArray() const { return kind_ == JsonKind::kJson && raw_.front() == '['; }

  // The value as text: a string's content (escapes decoded), an integer
  // written with digits only (and a leading "-") as written, any other
  // number in its shortest plain decimal form, "true" or "false", an object
  // or a list as its JSON text, null (or nothing found) as the empty text.
  // The view points into the value itself where it can, else into
  // `scratch` (a decoded string, a reformatted number).
  std::string_view TextView(std::string& scratch) const;
  std::string Text() const;

  // The number's value (0 for a malformed one; infinities for an
  // out-of-range one); 0 for any other kind.
  double Number() const;

  // The path queried inside this value.
  JsonResult Get(std::string_view path) const;

  // Calls fn(const JsonResult&) for each element of a list, in order
  // (nothing for any other kind).
  template <class Fn>
  void ForEachElement(Fn&& fn) const;

 private:
  friend struct JsonResultBuilder;
  // Reads the list element at `pos` (an offset in `raw_`) into `element`
  // and moves `pos` to the next one (npos after the last); false when there
  // is no element there.
  bool NextElement(size_t& pos, JsonResult& element) const;
  size_t FirstElement() const;

  JsonKind kind_ = JsonKind::kNull;
  std::string_view raw_;
  size_t index_ = std::string_view::npos;
  // The bytes of a "#" answer; shared so that copies and elements stay valid.
  std::shared_ptr<const std::string> owned_;
};

// Queries `path` in `json`. An empty path finds nothing.
JsonResult JsonGet(std::string_view json, std::string_view path);

template <class Fn>
void JsonResult::ForEachElement(Fn&& fn) const {
  if (!IsArray()) return;
  JsonResult element;
  for (size_t pos = FirstElement(); NextElement(pos, element);) {
    fn(static_cast<const JsonResult&>(element));
  }
}

}  // namespace dorrik
