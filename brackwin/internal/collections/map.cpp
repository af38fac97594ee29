#include "brackwin/internal/collections/map.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "brackwin/internal/strings/unicode.h"

namespace brackwin::collections {

namespace {

// Entries Reset keeps for reuse (TX gets much the same keys in every
// transaction), the most records and bytes one may hold to be kept, and
// the bytes all kept entries may hold together.
constexpr size_t kSpareEntries = 256;
// Up to this many keys, the standard library's table compares keys one by
// one instead of hashing them (GCC's small-size threshold for keys whose
// hash is not cheap).
constexpr size_t kFewKeys = 20;
constexpr size_t kSpareRecords = 4;
constexpr size_t kSpareBytes = 1024;
constexpr size_t kSpareTotalBytes = 32 * 1024;
// Past this size, the held-back key's buffer is not kept for ordinary keys.
constexpr size_t kHeldBackBytes = 4 * 1024;

}  // namespace

// Keys are scanned and lowered eight bytes at a time: with every byte
// below 0x80, adding 0x3F sets a byte's top bit from 'A' up and adding
// 0x25 from past 'Z', without carries between bytes.
namespace {
// Whether the expression matches somewhere in the key: PartialMatch
// without its argument handling (keys are tested one by one).
inline bool Selects(const re2::RE2& expression, std::string_view key) {
  return expression.Match(re2::StringPiece(key.data(), key.size()), 0, key.size(), re2::RE2::UNANCHORED, nullptr, 0);
}
constexpr uint64_t kTopBits = 0x8080808080808080ull;
constexpr uint64_t kFromA = 0x3F3F3F3F3F3F3F3Full;
constexpr uint64_t kPastZ = 0x2525252525252525ull;
inline uint64_t UpperBits(uint64_t w) { return (w + kFromA) & ~(w + kPastZ) & kTopBits; }
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

std::string_view Map::LookupKeyInto(std::string_view key, std::string& buf) {
  const char* p = key.data();
  const size_t n = key.size();
  size_t i = 0;
  bool lower = true;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kTopBits) break;
    if (UpperBits(w)) lower = false;
  }
  bool ascii = true;
  for (; i < n; ++i) {
    const char c = p[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') lower = false;
  }
  if (!ascii) {
    if (strings::IsLower(key)) return key;
    strings::ToLowerInto(key, buf);
    return buf;
  }
  if (lower) return key;
  // ASCII is lowered byte by byte, as ToLowerInto does.
  buf.resize(n);
  char* out = buf.data();
  i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w |= UpperBits(w) >> 2;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = LowerAscii(p[i]);
  return buf;
}

size_t Map::NodeBytes(const Data::node_type& node) {
  size_t bytes = node.key().capacity();
  for (const auto& kv : node.mapped()) bytes += kv.key.Capacity() + kv.value.Capacity();
  return bytes;
}

void Map::SettlePending() {
  pending_ = false;
  const char* p = pending_buf_.data();
  const std::string_view lower(p, pending_lower_);
  const std::string_view key(p + pending_lower_, pending_key_);
  const std::string_view value(p + pending_lower_ + pending_key_, pending_value_);
  bool fresh;
  auto& list = Entry(lower, &fresh);
  list.resize(1);
  Assign(list, 0, key, value);
}

namespace {
// Copies `s` to `p` and moves `p` past it.
inline void Put(char*& p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
}
}  // namespace

std::string_view Map::HoldBack(std::string_view lower_head, std::string_view lower_tail, std::string_view head,
                               std::string_view tail, std::string_view value) {
  pending_ = true;
  pending_lower_ = lower_head.size() + lower_tail.size();
  pending_key_ = head.size() + tail.size();
  pending_value_ = value.size();
  const size_t n = pending_lower_ + pending_key_ + pending_value_;
  // The buffer only grows, so that a write is plain copies; but a large
  // value's buffer is let go by the next ordinary key.
  if (pending_buf_.size() < n) {
    pending_buf_.resize(n);
  } else if (pending_buf_.size() > kHeldBackBytes && n <= kHeldBackBytes) {
    std::string(n, '\0').swap(pending_buf_);
  }
  char* p = pending_buf_.data();
  Put(p, lower_head);
  Put(p, lower_tail);
  Put(p, head);
  Put(p, tail);
  Put(p, value);
  return std::string_view(pending_buf_.data() + pending_lower_, pending_key_);
}

std::vector<Map::KeyValue>& Map::Entry(std::string_view k, bool* fresh) {
  Settle();
  // Hashed once, for the look-up and the insert alike; an empty map
  // (MATCHED_VARS after every rule) has nothing to find.
  const size_t hash = collection::KeyHash(k);
  if (!data_.empty()) {
    auto it = data_.find(Hashed{k, hash});
    if (it != data_.end()) {
      *fresh = false;
      return it->second;
    }
  }
  *fresh = true;
  return Insert(k, hash);
}

[[gnu::flatten]] std::vector<Map::KeyValue>& Map::EntryOfNewKey(std::string_view k, bool* fresh) {
  // A table of a few keys is searched key by key, without hashing, by
  // the look-up and the insert alike.
  if (data_.size() <= kFewKeys || spare_.empty()) return Entry(k, fresh);
  Settle();
  // One insert of an emptied entry under the key both looks the key up
  // and adds it, hashing it once. Should the key be there already, the
  // emptied entry goes back.
  Data::node_type node = std::move(spare_.back());
  spare_.pop_back();
  const size_t bytes = NodeBytes(node);
  const size_t key_bytes = node.key().capacity();
  node.key().assign(k);
  auto placed = data_.insert(std::move(node));
  *fresh = placed.inserted;
  if (placed.inserted) {
    spare_bytes_ -= std::min(spare_bytes_, bytes);
  } else {
    spare_bytes_ += placed.node.key().capacity() - key_bytes;
    spare_.push_back(std::move(placed.node));
  }
  return placed.position->second;
}

std::vector<Map::KeyValue>& Map::Entry(const Hashed& k, bool* fresh) {
  Settle();
  if (!data_.empty()) {
    auto it = data_.find(k);
    if (it != data_.end()) {
      *fresh = false;
      return it->second;
    }
  }
  *fresh = true;
  return Insert(k.key, k.hash);
}

// Flattened, as EntryOfNewKey is: both insert nodes, and the insert each
// gets a copy of stays inlined where it is.
[[gnu::flatten]] std::vector<Map::KeyValue>& Map::Insert(std::string_view k, size_t hash) {
  if (!spare_.empty()) {
    Data::node_type node = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= std::min(spare_bytes_, NodeBytes(node));
    node.key().assign(k);
    // The node's key is not hashed again (see Hash::insert_hint).
    const Hashed hint{node.key(), hash};
    struct Hinting {
      explicit Hinting(const Hashed* h) { Hash::insert_hint = h; }
      ~Hinting() { Hash::insert_hint = nullptr; }
    } hinting(&hint);
    return data_.insert(std::move(node)).position->second;
  }
  return data_.emplace(std::string(k), std::vector<KeyValue>()).first->second;
}

namespace {
// Whether `s` lies wholly inside `lasting`; never for an empty `lasting`.
inline bool Inside(std::string_view s, std::string_view lasting) {
  const auto at = reinterpret_cast<uintptr_t>(s.data());
  const auto from = reinterpret_cast<uintptr_t>(lasting.data());
  return !lasting.empty() && at >= from && s.size() <= lasting.size() && at - from <= lasting.size() - s.size();
}
}  // namespace

void Map::Store(Text& text, std::string_view s, std::string_view lasting) {
  if (Inside(s, lasting)) {
    text.Refer(s);
    refers_ = true;
  } else {
    text.Assign(s);
  }
}

void Map::Assign(std::vector<KeyValue>& list, size_t i, std::string_view key, std::string_view value,
                 std::string_view lasting) {
  Store(list[i].key, key, lasting);
  Store(list[i].value, value, lasting);
}

void Map::ReleaseLasting() {
  if (!refers_) return;
  Settle();
  ++version_;
  refers_ = false;
  for (auto& [key, values] : data_) {
    for (auto& kv : values) {
      if (kv.key.Refers()) kv.key.Assign(kv.key.View());
      if (kv.value.Refers()) kv.value.Assign(kv.value.View());
    }
  }
}

[[gnu::flatten]] void Map::Reset() {
  ++version_;
  pending_ = false;
  refers_ = false;
  if (data_.empty()) return;
  while (!data_.empty() && spare_.size() < kSpareEntries) {
    Data::node_type node = data_.extract(data_.begin());
    const size_t bytes = NodeBytes(node);
    // Kept with their records, whose strings the next key reuses; a
    // large entry is let go.
    if (node.mapped().size() <= kSpareRecords && bytes <= kSpareBytes &&
        spare_bytes_ + bytes <= kSpareTotalBytes) {
      spare_bytes_ += bytes;
      spare_.push_back(std::move(node));
    }
  }
  data_.clear();
}

const std::vector<Map::KeyValue>* Map::Find(std::string_view key) const {
  Settle();
  if (data_.empty()) return nullptr;
  auto it = data_.find(LookupKey(key));
  return it == data_.end() ? nullptr : &it->second;
}

void Map::AppendMatches(std::vector<types::MatchData>& out, const std::vector<KeyValue>& values) const {
  for (const auto& kv : values) {
    types::MatchData md;
    md.Variable_ = variable_;
    md.Key_ = kv.key.View();
    md.Value_ = kv.value.View();
    out.push_back(std::move(md));
  }
}

[[gnu::flatten]] void Map::AppendValues(collection::ValueList& out, std::string_view lower_key,
                       const std::vector<KeyValue>& values) const {
  for (const auto& kv : values) {
    if (copies_values_) {
      out.AddCopy(variable_, kv.key.View(), lower_key, kv.value.View());
    } else {
      out.AddView(variable_, kv.key.View(), lower_key, kv.value.View(), this, version_);
    }
  }
}

void Map::CollectString(std::string_view key, collection::ValueList& out) const {
  if (key.empty()) return CollectAll(out);
  Settle();
  if (data_.empty()) return;
  auto it = data_.find(LookupKey(key));
  if (it != data_.end()) AppendValues(out, it->first, it->second);
}

[[gnu::flatten]] void Map::CollectLookupKey(std::string_view lookup_key, size_t hash, collection::ValueList& out) const {
  if (lookup_key.empty()) return CollectAll(out);
  Settle();
  if (data_.empty()) return;
  auto it = data_.find(Hashed{lookup_key, hash});
  if (it != data_.end()) AppendValues(out, it->first, it->second);
}

[[gnu::flatten]] void Map::CollectRegex(const re2::RE2& expression, const collection::KeyPrefilter& filter,
                       collection::ValueList& out) const {
  Settle();
  for (const auto& [key, values] : data_)
    if (filter.Selects(expression, key)) AppendValues(out, key, values);
}

[[gnu::flatten]] void Map::CollectAll(collection::ValueList& out) const {
  Settle();
  for (const auto& [key, values] : data_) AppendValues(out, key, values);
}

std::vector<std::string> Map::Get(std::string_view key) const {
  std::vector<std::string> out;
  if (const auto* values = Find(key)) {
    out.reserve(values->size());
    for (const auto& kv : *values) out.emplace_back(kv.value.View());
  }
  return out;
}

std::vector<types::MatchData> Map::FindString(std::string_view key) const {
  if (key.empty()) return FindAll();
  std::vector<types::MatchData> out;
  if (const auto* values = Find(key)) {
    out.reserve(values->size());
    AppendMatches(out, *values);
  }
  return out;
}

std::vector<types::MatchData> Map::FindRegex(const re2::RE2& expression) const {
  Settle();
  std::vector<types::MatchData> out;
  for (const auto& [key, values] : data_)
    if (Selects(expression, key)) AppendMatches(out, values);
  return out;
}

std::vector<types::MatchData> Map::FindAll() const {
  Settle();
  std::vector<types::MatchData> out;
  size_t n = 0;
  for (const auto& entry : data_) n += entry.second.size();
  out.reserve(n);
  for (const auto& entry : data_) AppendMatches(out, entry.second);
  return out;
}

// A fresh entry may come from the spare ones and still hold old records:
// writers size its list themselves, reusing the records' strings.

void Map::Add(std::string_view key, std::string_view value) {
  // No index is ever in range: the value is appended.
  SetIndex(key, std::numeric_limits<size_t>::max(), value);
}

void Map::Set(std::string_view key, const std::vector<std::string>& values) {
  ++version_;
  bool fresh;
  auto& list = Entry(LookupKey(key), &fresh);
  list.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) Assign(list, i, key, values[i]);
}

void Map::SetViews(std::string_view key, std::span<const std::string_view> values) {
  SetViewsLasting(key, values, {});
}

void Map::SetViewsLasting(std::string_view key, std::span<const std::string_view> values,
                          std::string_view lasting) {
  ++version_;
  bool fresh;
  // A body's arguments, whose keys are mostly new.
  auto& list = lasting.empty() ? Entry(LookupKey(key), &fresh) : EntryOfNewKey(LookupKey(key), &fresh);
  list.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) Assign(list, i, key, values[i], lasting);
}

[[gnu::flatten]] void Map::SetOne(std::string_view key, std::string_view value) {
  ++version_;
  bool fresh;
  auto& list = Entry(LookupKey(key), &fresh);
  list.resize(1);
  Assign(list, 0, key, value);
}

[[gnu::flatten]] void Map::SetOneLookupKey(std::string_view lookup_key, size_t hash, std::string_view value) {
  ++version_;
  bool fresh;
  auto& list = Entry(Hashed{lookup_key, hash}, &fresh);
  list.resize(1);
  Assign(list, 0, lookup_key, value);
}

bool Map::GetFirst(std::string_view key, std::string_view* value) const {
  const auto* values = Find(key);
  if (values == nullptr || values->empty()) return false;
  *value = values->front().value.View();
  return true;
}

// Flattened: the hashed find gets its own copy here, which leaves
// CollectLookupKey's copy inlined where it is.
[[gnu::flatten]] bool Map::GetFirstLookupKey(std::string_view lookup_key, size_t hash,
                                             std::string_view* value) const {
  Settle();
  if (data_.empty()) return false;
  auto it = data_.find(Hashed{lookup_key, hash});
  if (it == data_.end() || it->second.empty()) return false;
  *value = it->second.front().value.View();
  return true;
}

void Map::SetIndexLookupKey(std::string_view lookup_key, size_t hash, size_t index, std::string_view value) {
  ++version_;
  bool fresh;
  auto& list = Entry(Hashed{lookup_key, hash}, &fresh);
  if (fresh) {
    list.resize(1);
    Assign(list, 0, lookup_key, value);
  } else if (index < list.size()) {
    Assign(list, index, lookup_key, value);
  } else {
    list.emplace_back();
    Assign(list, list.size() - 1, lookup_key, value);
  }
}

void Map::SetIndex(std::string_view key, size_t index, std::string_view value) {
  SetIndexLasting(key, index, value, {});
}

void Map::SetIndexLasting(std::string_view key, size_t index, std::string_view value, std::string_view lasting) {
  ++version_;
  bool fresh;
  // A body's arguments, whose keys are mostly new.
  auto& list = lasting.empty() ? Entry(LookupKey(key), &fresh) : EntryOfNewKey(LookupKey(key), &fresh);
  if (fresh) {
    list.resize(1);
    Assign(list, 0, key, value, lasting);
  } else if (index < list.size()) {
    Assign(list, index, key, value, lasting);
  } else {
    // An emptied key also lands here and gets the single record.
    list.emplace_back();
    Assign(list, list.size() - 1, key, value, lasting);
  }
}

std::string_view Map::AddJoined(std::string_view lower_head, std::string_view lower_tail, std::string_view head,
                                std::string_view tail, std::string_view value) {
  ++version_;
  if (data_.empty() && !pending_) return HoldBack(lower_head, lower_tail, head, tail, value);
  thread_local std::string joined;
  joined.assign(lower_head);
  joined.append(lower_tail);
  bool fresh;
  auto& list = Entry(joined, &fresh);
  KeyValue* kv;
  if (fresh) {
    list.resize(1);
    kv = &list[0];
  } else {
    kv = &list.emplace_back();
  }
  kv->key.AssignJoined(head, tail);
  kv->value.Assign(value);
  return kv->key.View();
}

void Map::Remove(std::string_view key) {
  Settle();
  if (data_.empty()) return;
  ++version_;
  auto it = data_.find(LookupKey(key));
  if (it != data_.end()) data_.erase(it);
}

void Map::Format(std::string& out) const {
  Settle();
  out.append(Name());
  out.append(":\n");
  for (const auto& [key, values] : data_) {
    out.append("    ");
    out.append(key);
    out.append(": ");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      out.append(values[i].value.View());
    }
    out.push_back('\n');
  }
}

std::string Map::String() const {
  std::string out;
  Format(out);
  return out;
}

}  // namespace brackwin::collections

namespace brackwin::collection {

std::string LookupForm(std::string_view key) {
  std::string buf;
  const std::string_view form = collections::Map::LookupKeyInto(key, buf);
  return form.data() == buf.data() ? buf : std::string(form);
}

}  // namespace brackwin::collection
