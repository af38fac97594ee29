#include "brackwin/internal/collections/map.h"

#include <re2/re2.h>

#include "brackwin/internal/strings/unicode.h"

namespace brackwin::collections {

namespace {

// The lookup form of a key: the key itself when it is already lower case,
// else its lower-cased copy in `scratch`.
std::string_view LookupKey(std::string_view key, std::string& scratch) {
  if (strings::IsLower(key)) return key;
  strings::ToLowerInto(key, scratch);
  return scratch;
}

}  // namespace

const std::vector<Map::KeyValue>* Map::Find(std::string_view key) const {
  if (data_.empty()) return nullptr;
  std::string scratch;
  auto it = data_.find(LookupKey(key, scratch));
  return it == data_.end() ? nullptr : &it->second;
}

void Map::AppendMatches(std::vector<types::MatchData>& out, const std::vector<KeyValue>& values) const {
  for (const auto& kv : values) {
    types::MatchData md;
    md.Variable_ = variable_;
    md.Key_ = kv.key;
    md.Value_ = kv.value;
    out.push_back(std::move(md));
  }
}

void Map::AppendValues(collection::ValueList& out, std::string_view lower_key,
                       const std::vector<KeyValue>& values) const {
  for (const auto& kv : values) {
    if (copies_values_) {
      out.AddCopy(variable_, kv.key, lower_key, kv.value);
    } else {
      out.AddView(variable_, kv.key, lower_key, kv.value, this, version_);
    }
  }
}

void Map::CollectString(std::string_view key, collection::ValueList& out) const {
  if (key.empty()) return CollectAll(out);
  if (data_.empty()) return;
  std::string scratch;
  auto it = data_.find(LookupKey(key, scratch));
  if (it != data_.end()) AppendValues(out, it->first, it->second);
}

void Map::CollectRegex(const re2::RE2& expression, collection::ValueList& out) const {
  for (const auto& [key, values] : data_)
    if (re2::RE2::PartialMatch(key, expression)) AppendValues(out, key, values);
}

void Map::CollectAll(collection::ValueList& out) const {
  for (const auto& [key, values] : data_) AppendValues(out, key, values);
}

std::vector<std::string> Map::Get(std::string_view key) const {
  std::vector<std::string> out;
  if (const auto* values = Find(key)) {
    out.reserve(values->size());
    for (const auto& kv : *values) out.push_back(kv.value);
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
  std::vector<types::MatchData> out;
  for (const auto& [key, values] : data_)
    if (re2::RE2::PartialMatch(key, expression)) AppendMatches(out, values);
  return out;
}

std::vector<types::MatchData> Map::FindAll() const {
  std::vector<types::MatchData> out;
  size_t n = 0;
  for (const auto& entry : data_) n += entry.second.size();
  out.reserve(n);
  for (const auto& entry : data_) AppendMatches(out, entry.second);
  return out;
}

void Map::Add(std::string_view key, std::string_view value) {
  ++version_;
  std::string scratch;
  std::string_view k = LookupKey(key, scratch);
  auto it = data_.find(k);
  if (it == data_.end()) it = data_.emplace(std::string(k), std::vector<KeyValue>()).first;
  it->second.push_back({std::string(key), std::string(value)});
}

void Map::Set(std::string_view key, const std::vector<std::string>& values) {
  ++version_;
  std::string scratch;
  std::string_view k = LookupKey(key, scratch);
  auto it = data_.find(k);
  if (it == data_.end()) it = data_.emplace(std::string(k), std::vector<KeyValue>()).first;
  auto& list = it->second;
  list.clear();
  list.reserve(values.size());
  for (const auto& v : values) list.push_back({std::string(key), v});
}

void Map::SetIndex(std::string_view key, size_t index, std::string_view value) {
  ++version_;
  std::string scratch;
  std::string_view k = LookupKey(key, scratch);
  auto it = data_.find(k);
  if (it == data_.end()) it = data_.emplace(std::string(k), std::vector<KeyValue>()).first;
  auto& list = it->second;
  if (index < list.size()) {
    list[index].key.assign(key);
    list[index].value.assign(value);
  } else {
    // An absent (or emptied) key also lands here and gets the single record.
    list.push_back({std::string(key), std::string(value)});
  }
}

void Map::Remove(std::string_view key) {
  if (data_.empty()) return;
  ++version_;
  std::string scratch;
  auto it = data_.find(LookupKey(key, scratch));
  if (it != data_.end()) data_.erase(it);
}

void Map::Format(std::string& out) const {
  out.append(Name());
  out.append(":\n");
  for (const auto& [key, values] : data_) {
    out.append("    ");
    out.append(key);
    out.append(": ");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      out.append(values[i].value);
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
