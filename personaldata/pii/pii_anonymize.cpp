/*
 * Hides personal data in a record's query, form body and headers, guided by the findings cached
 * for its API. Query and form body share one path: the text is parsed into values grouped by name,
 * AnonymizeQueryValues rewrites those the findings name, and the text is built again. Headers are
 * rewritten in place. Each walk reads the shared findings under a shared lock on the cache,
 * gathers new samples in a local map, and hands them to piiUpdateCacheSamples once the lock is
 * released. The replacement functions decide between masking, hashing and the redaction marker,
 * with rules that differ by where the value sits.
 */
#include "personaldata/pii/pii_anonymize.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/config/global_config.h"
#include "core/config/key_hash.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/redaction_list.h"
#include "personaldata/metadata/token_scheme.h"
#include "personaldata/pii/pii_cache.h"
#include "record/body/urlencoded.h"

namespace dorrik {
namespace {

// H(v): "hash:" and the token hash, or nothing.
std::optional<std::string> HashText(std::string_view v) {
  // The hash is empty when hashing is off or when a scheme word has no space after it. Returning
  // nothing leaves the fallback to the caller.
  std::string h = piiGetTokenHash(v);
  if (h.empty()) return std::nullopt;
  return "hash:" + h;
}

// A query or form text by name, names in the order they first appear.
struct QueryValues {
  // Both vectors run in parallel: values[i] holds the values of names[i], in the order they came.
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> values;
  std::unordered_map<std::string_view, size_t> index;  // built only for long queries

  static constexpr size_t kLinearLimit = 16;

  // The pointer is good until the next Add, which may grow the list it points to.
  std::vector<std::string>* Find(std::string_view name) {
    // Up to 16 distinct names are scanned directly. The limit must agree with Add, since the index
    // is empty until the 17th name arrives.
    if (names.size() <= kLinearLimit) {
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return &values[i];
      return nullptr;
    }
    auto it = index.find(name);
    return it == index.end() ? nullptr : &values[it->second];
  }
  void Add(std::string name, std::string value) {
    // A repeated name joins its first entry: "a=1&b=2&a=3" is kept as a with 1 and 3, then b with
    // 2.
    if (auto* v = Find(name)) {
      v->push_back(std::move(value));
      return;
    }
    names.push_back(std::move(name));
    values.push_back({std::move(value)});
    // The 17th distinct name brings all 17 into the index at once; later names are added singly.
    if (names.size() == kLinearLimit + 1) {
      // The names' buffers stay put: the vector of names is reserved below.
      for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
    } else if (names.size() > kLinearLimit + 1) {
      index.emplace(names.back(), names.size() - 1);
    }
  }
};

// Parses a query-shaped text; false (noted and counted) when it does not
// parse.
bool ParseQueryValues(NormalizedMsgInfo& rec, std::string_view text, QueryValues& out) {
  UrlEncodedPairs p = ParseUrlEncodedPairs(text);
  if (!p.error.empty()) {
    NormalizeUpdateMetaData(rec, "pii_query_to_json_err", p.error);
    Inc(PIIGlobalStats.PIIQueryToJSONFail);
    return false;
  }
  // Views into the names are kept by the index: no reallocation moves them
  // (short strings live inside the vector's elements).
  out.names.reserve(p.pairs.size());
  out.values.reserve(p.pairs.size());
  for (auto& [k, v] : p.pairs) out.Add(std::move(k), std::move(v));
  return true;
}

// The name a list path stands for in the query's JSON form: "name.#"
// selects the values of "name"; a path with any other shape (a dot or "#"
// inside the name) selects nothing there.
std::optional<std::string_view> ListPathName(std::string_view list_path) {
  // "email.#" gives "email" and "a.b.#" gives nothing. A bare ".#" gives the empty name, which a
  // query can hold.
  if (list_path.size() < 2 || list_path.substr(list_path.size() - 2) != ".#") return std::nullopt;
  std::string_view name = list_path.substr(0, list_path.size() - 2);
  if (name.find_first_of(".#") != std::string_view::npos) return std::nullopt;
  return name;
}

// The query-shaped walk over parsed values: rewrites, in place, every value
// that the map names. True when something was written.
bool AnonymizeQueryValues(piiAPICacheType& cache, PIIAnonyInfoMap& info, NormalizedMsgInfo& rec,
                          PIIHTTPMsgType half, std::string_view where, const PIIConfigType& config,
                          QueryValues& q) {
  bool written = false;
  // The findings are shared with other records and only a shared lock is held below, so new
  // samples wait here.
  PIIAnonyInfoMap samples;
  PIIAppCacheType app = PIIGetCacheStatic(rec.IdentifiedApp);
  const std::string api = piiGetURI(rec);
  {
    // Held while the findings are read and the values rewritten. The inner scope ends it before
    // the samples are handed over.
    std::shared_lock g(cache.Lock);
    for (const auto& [key, live] : info) {
      std::string list_path = live.GenJSONPath;
      // A path without a list mark is made into one, "email" becoming "email.#", because a name in
      // a query always stands for a list of values.
      if (list_path.find(".#") == std::string::npos) list_path += ".#";
      std::vector<std::string>* values = nullptr;
      if (auto name = ListPathName(list_path)) values = q.Find(*name);
      const size_t n = values ? values->size() : 0;
      LTrace(&rec, "No of elements:", n, " in path:", list_path);
      if (n == 0) continue;
      // Works on a copy, since the path and sample set below must not reach the shared map under a
      // shared lock.
      PIIAnalyzerResult entry = live;
      entry.GenJSONPath = list_path;
      const PIIMaskingInfo m = piiGetMaskingInfo(entry.Type, config);
      piiIncCacheStats(*app.piiCacheStats, api, where, half, entry, n);  // every value is one hit
      for (size_t i = 0; i < n; ++i) {
        std::string& value = (*values)[i];
        std::string replacement = piiQueryReplacement(value, m, entry.Start);
        // The trace gives the position and the length of the mask, not the value.
        if (m.objective == anonymized && m.mask != 0 && m.characters >= 1)
          LTrace(&rec, "PII: Anonymizing ", where, " Path: ", list_path.substr(0, list_path.size() - 1), i,
                 " ncharacters: ", std::min<int64_t>(m.characters, static_cast<int64_t>(value.size())),
                 " start: ", entry.Start, " symbol:", m.mask, " type:", entry.Type);
        value = std::move(replacement);
        // Set for each value reached, even one whose replacement equals the original, so the
        // caller rebuilds the text whenever a finding matched a name.
        written = true;
        // The sample is taken after the replacement. Once the copy has one, the remaining values
        // of this name are not sampled.
        if (!entry.Sample) {
          entry.Sample = boost::json::value(value);
          samples[key] = entry;
        }
      }
    }
  }
  piiUpdateCacheSamples(info, samples, cache);
  return written;
}

}  // namespace

std::string piiGetTokenHash(std::string_view value) {
  const bool hash_tokens = GlobalConfigForThread().HashTokens;
  const MetaDataTokenSchemeType scheme = _metaDataGetSchemeType(value);
  if (scheme == MetaDataTokenSchemeType::basic || scheme == MetaDataTokenSchemeType::bearer) {
    // The space is looked for before hash_tokens is considered, so a scheme word without one is
    // counted even when hashing is off.
    const size_t first = value.find(' ');
    if (first == std::string_view::npos) {
      Inc(PIIGlobalStats.InvalidTokenScheme);
      return {};
    }
    if (!hash_tokens) return {};
    std::string_view rest = value.substr(first + 1);
    // Only the word after the scheme is hashed: "Bearer abc def" hashes "abc". With no second
    // space, find returns npos and substr takes all that is left.
    return TokenRedactionHash(rest.substr(0, rest.find(' ')));
  }
  if (!hash_tokens) return {};
  return TokenRedactionHash(value);
}

// Positions count bytes, and the length never changes. "0123456789" with start 2, characters 4 and
// mask '*' has count 4, from 2 and to 6, and becomes "01****6789".
std::string piiMask(std::string_view value, int64_t start, int64_t characters, int32_t mask) {
  std::string out(value);
  const int64_t len = static_cast<int64_t>(out.size());
  // Limiting the count to the length first also keeps a very large setting from overflowing the
  // sum with start.
  const int64_t count = std::min(characters, len);
  const int64_t from = std::max<int64_t>(start, 0);
  // A negative start shortens the run: start -2 with 4 characters ends at 2 and masks two bytes. A
  // start past the end masks nothing.
  const int64_t to = std::min(start + count, len);
  for (int64_t i = from; i < to; ++i) out[static_cast<size_t>(i)] = static_cast<char>(mask & 0xFF);
  return out;
}

// Returning nothing tells the caller to leave the value as it is; any returned text takes its
// place. The order of the tests matters, as the later ones assume an active objective and, unless
// it is hash, a mask character.
std::optional<std::string> piiJSONReplacement(std::string_view v, bool is_number, const PIIMaskingInfo& m,
                                              int64_t start, const PIIConfigType& config) {
  if (m.objective == disabled) return std::nullopt;
  if (m.mask == 0 && m.objective != hash) return std::nullopt;
  // A value under a hash or redaction objective never goes up as sent: a
  // number is hashed or redacted like a string, and a value without a hash
  // gets the marker, as in the query.
  if (m.characters < 1) {
    if (is_number && m.objective == anonymized) return std::string(v);  // no character to mask
    if (is_number && m.objective != hash) return std::string(kPIIRedacted);
    // Strings get here whatever their objective, numbers only under hash. A hash is preferred and
    // the marker stands in when there is none.
    return HashText(v).value_or(std::string(kPIIRedacted));
  }
  // A number takes the configured number mask instead of the mask chosen for its type.
  if (m.objective == anonymized)
    return piiMask(v, start, m.characters, is_number ? config.DefaultMaskNumber : m.mask);
  if (m.objective == hash) return HashText(v).value_or(std::string(kPIIRedacted));
  return std::string(kPIIRedacted);
}

// There is always a text to write back, so "leave it alone" is expressed by returning the value
// itself.
std::string piiQueryReplacement(std::string_view v, const PIIMaskingInfo& m, int64_t start) {
  if (m.objective == disabled) return std::string(v);
  // A hash objective without a hash never leaves the clear value.
  if (m.characters < 1 || m.objective == hash) {
    if (m.objective == hash) return HashText(v).value_or(std::string(kPIIRedacted));
    return std::string(kPIIRedacted);
  }
  // Redaction is settled before the mask is looked at, so here it works without a mask character.
  // In JSON and headers a missing mask leaves a value that is not under hash unchanged.
  if (m.objective != anonymized) return std::string(kPIIRedacted);
  if (m.mask != 0) return piiMask(v, start, m.characters, m.mask);
  return std::string(v);
}

std::string piiHeaderReplacement(std::string_view v, const PIIMaskingInfo& m, int64_t start,
                                 const PIIConfigType& config) {
  // Without a mask character only a hash objective treats header values.
  if (m.objective == disabled || (m.mask == 0 && m.objective != hash)) return std::string(v);
  if (m.characters < 1) {
    if (m.objective == hash) return HashText(v).value_or(std::string(kPIIRedacted));
    return std::string(kPIIRedacted);
  }
  if (m.objective == hash) return HashText(v).value_or(std::string());
  if (m.objective != anonymized) return std::string(kPIIRedacted);
  // A start beyond the end would mask nothing, so a short value is masked from its beginning:
  // "abc" with start 5 and 2 characters becomes "**c" when the mask is '*'.
  if (static_cast<int64_t>(v.size()) < start) start = 0;
  // Headers carry no type, so whether a value is a number is judged from its text.
  const bool number = settings::ParseDecimal(v).has_value();
  return piiMask(v, start, m.characters, number ? config.DefaultMaskNumber : m.mask);
}

// The lock is needed because other records add to the map. The answer holds only for the moment of
// the call, and the walks take the lock again for their own reading.
bool piiInfoEmpty(const piiAPICacheType& cache, const PIIAnonyInfoMap& info) {
  std::shared_lock g(cache.Lock);
  return info.empty();
}

// The caller's shared pointer must outlive the use of the returned reference. For a null pointer
// the anonymizers get an empty map and return early.
PIIAnonyInfoMap& piiInfoOrEmpty(const std::shared_ptr<PIIAnonyInfoMap>& m) {
  if (m) return *m;
  // Never written: an empty map yields no samples.
  thread_local PIIAnonyInfoMap empty;
  return empty;
}

// Each name becomes an array of strings, even with one value: "b=2&a=1&b=3" gives
// {"a":["1"],"b":["2","3"]}. This is the shape that the "name.#" paths select from.
std::optional<std::string> piiConvertQueryToJSON(NormalizedMsgInfo& rec, std::string_view text) {
  QueryValues q;
  if (!ParseQueryValues(rec, text, q)) return std::nullopt;
  // Names in ascending order, as a map is encoded.
  std::vector<size_t> order(q.names.size());
  // Positions are sorted instead of the names, which must stay aligned with their values and may
  // be viewed by the index.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return q.names[a] < q.names[b]; });
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (size_t i : order) {
    w.Key(q.names[i]);
    w.BeginArray();
    for (const auto& v : q.values[i]) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// Only the request half has a query to store. For a response the text is traced, and any other
// number is logged as an error.
void piiSetQuery(NormalizedMsgInfo& rec, int half, std::string_view query) {
  if (half == PIIHTTPMsgReq) {
    rec.HTTPReq.Query = std::string(query);
  } else if (half == PIIHTTPMsgResp) {
    LTrace(&rec, "PII:PIIHTTPMsgResp Setting Anonymized query string: ", query, " Source:",
           static_cast<int>(rec.Src_info.Source));
  } else {
    LError(&rec, "PII: piiSetQuery, invalid msg type:", half);
  }
}

void piiAnonymizeQueryFields(piiAPICacheType& cache, const PIIEntityType&, PIIAnonyInfoMap& info,
                             NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config) {
  if (piiInfoEmpty(cache, info)) return;
  // With a dynamic cache the query is left as it came.
  if (config.DynamicCache) return;
  QueryValues q;
  // The request's query is the source for either half; the half matters for the counting and for
  // piiSetQuery.
  if (!ParseQueryValues(rec, rec.HTTPReq.Query, q)) return;
  // When no finding matched a name, the original text stays byte for byte, without being encoded
  // again.
  if (!AnonymizeQueryValues(cache, info, rec, half, "query", config, q)) return;
  std::string out;
  out.reserve(rec.HTTPReq.Query.size() + 16);
  for (size_t i = 0; i < q.names.size(); ++i) {
    if (i) out.push_back('&');
    AppendQueryComponent(out, q.names[i]);
    out.push_back('=');
    // Repeated names are merged into one pair with commas between the encoded values:
    // "a=1&b=2&a=3" comes out as "a=1,3&b=2" if the replacements leave the values as they are.
    for (size_t j = 0; j < q.values[i].size(); ++j) {
      if (j) out.push_back(',');
      AppendQueryComponent(out, q.values[i][j]);
    }
  }
  piiSetQuery(rec, half, out);
  Inc(PIIGlobalStats.PIIQueryFieldAnonymizations);
}

void piiAnonymizeFormBodyFields(piiAPICacheType& cache, const PIIEntityType&, PIIAnonyInfoMap& info,
                                NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config) {
  if (piiInfoEmpty(cache, info)) return;
  if (config.DynamicCache) return;
  // A reference, so the assignment at the end writes back to the half that was read. Until then
  // the body is unchanged.
  std::string& body = half == PIIHTTPMsgResp ? rec.HTTPResp.Body : rec.HTTPReq.Body;
  QueryValues q;
  if (!ParseQueryValues(rec, body, q)) return;
  if (!AnonymizeQueryValues(cache, info, rec, half, "body", config, q)) return;
  // Names are written in ascending order and each value keeps a pair of its own, unlike in the
  // query: "b=2&a=1&b=3" comes out as "a=1&b=2&b=3" when the values are unchanged.
  std::vector<size_t> order(q.names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return q.names[a] < q.names[b]; });
  std::string out;
  out.reserve(body.size() + 16);
  for (size_t i : order) {
    // Only the number of values is traced, since some may not have been replaced.
    LTracef(&rec, "key: %s value %s\n", q.names[i], std::to_string(q.values[i].size()) + " values");
    LTrace(&rec, "No of elements:", q.values[i].size(), q.names[i]);
    for (const auto& v : q.values[i]) AppendQueryPair(out, q.names[i], v);
  }
  body = std::move(out);
  Inc(PIIGlobalStats.PIIFormBodyAnonymizations);
}

namespace {

// Header names with their value counts: the trace lines never show the
// values this module hides.
std::string HeaderSummary(const StringListMap& headers) {
  // Two headers give, for example, "map[Accept:1 Cookie:2]".
  std::string s = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) s.push_back(' ');
    first = false;
    s += name;
    s.push_back(':');
    s += std::to_string(values.size());
  }
  s.push_back(']');
  return s;
}

// Lists each finding's name with its type and leaves out its sample. The caller must hold the
// cache lock, since the map is read here.
std::string InfoSummary(const PIIAnonyInfoMap& info) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [name, e] : info) {
    if (!first) s.push_back(' ');
    first = false;
    s += name;
    s.push_back(':');
    s += e.Type;
  }
  s.push_back(']');
  return s;
}

}  // namespace

// Rewrites header values in place, after checks that the half was marked valid, that findings
// exist and that headers are present. Each of these three leaves a trace line of its own when it
// ends the call.
void piiAnonymizeHeaderFields(piiAPICacheType& cache, const PIIEntityType&, PIIAnonyInfoMap& info,
                              NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config) {
  const std::string_view half_text = PIIHTTPMsgTypeText(half);
  const int source = static_cast<int>(rec.Src_info.Source);
  const size_t h = half == PIIHTTPMsgResp ? 1 : 0;
  // ValidData holds the request at 0 and the response at 1. The size is tested first because the
  // entry may not be there.
  if (rec.PII.ValidData.size() <= h || !rec.PII.ValidData[h].isValidHeader) {
    LTrace(&rec, "PII:", half_text, " not a valid header to anonymize, Source:", source);
    return;
  }
  if (piiInfoEmpty(cache, info)) {
    LTrace(&rec, "PII:", half_text, " not a valid header to anonymize from, Source:", source);
    return;
  }
  StringListMap& headers = half == PIIHTTPMsgResp ? rec.HTTPResp.CannonicalHeaders : rec.HTTPReq.CannonicalHeaders;
  if (headers.empty()) {
    LTrace(&rec, "PII:", half_text, " not a valid header to anonymize it is nil, Source:", source);
    return;
  }
  if (config.DynamicCache) return;

  PIIAnonyInfoMap samples;
  PIIAppCacheType app = PIIGetCacheStatic(rec.IdentifiedApp);
  const std::string api = piiGetURI(rec);
  int missing = 0;
  {
    // Covers the whole walk, as live below refers straight into the shared map.
    std::shared_lock g(cache.Lock);
    // The map gains samples from other records meanwhile: read only under
    // the lock.
    if (log::Enabled(log::Level::Trace))
      LTrace(&rec, "PII:", half_text, " start anonymizing headers: ", HeaderSummary(headers), " using info: ",
             InfoSummary(info));
    for (auto& [name, values] : headers) {
      // Headers on the metadata redaction list are left alone here; they count as skipped, not as
      // missing.
      if (metaDataHeaderInRedactionList(rec, name, half == PIIHTTPMsgResp)) {
        Inc(PIIGlobalStats.PIIRedactionSkip);
        continue;
      }
      auto it = info.find(name);
      if (it == info.end()) {
        ++missing;
        continue;
      }
      const PIIAnalyzerResult& live = it->second;
      // A finding with score 0 leaves the header unchanged and is not counted as missing either.
      if (live.Score == 0) continue;
      const PIIMaskingInfo m = piiGetMaskingInfo(live.Type, config);
      // piiHeaderReplacement would return such values unchanged. Leaving early also keeps them out
      // of the samples and the hit counts.
      if (m.mask == 0 && m.objective != hash) continue;
      PIIAnalyzerResult entry = live;
      for (size_t i = 0; i < values.size(); ++i) {
        values[i] = piiHeaderReplacement(values[i], m, entry.Start, config);
        // Only the first value of a header without a sample supplies one, and it is taken from the
        // text already written back.
        if (!entry.Sample) {
          entry.Sample = boost::json::value(values[i]);
          samples[settings::ToLower(name)] = entry;
        }
        piiIncCacheStats(*app.piiCacheStats, api, "header", half, entry);
        LTrace(&rec, "PII:", half_text, " coverting header-name: ", name, " index: ", i, " to: ", values[i],
               " pii-type:", entry.Type);
      }
    }
  }
  // Outside the locked scope, as in the query walk; the local map is all that is needed from it.
  piiUpdateCacheSamples(info, samples, cache);
  if (log::Enabled(log::Level::Trace))
    LTrace(&rec, "PII:", half_text, " headers anonymized missing_info: ", missing, " new val: ",
           HeaderSummary(headers));
}

}  // namespace dorrik
