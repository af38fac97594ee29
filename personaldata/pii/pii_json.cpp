// The JSON body anonymizer: rule paths over the body with the JSON path
// query; every value found is replaced in place by a JSON string.
//
// A path through "#" is walked element by element, as if each element's
// path ("users.0.email", "users.1.email", ...) were queried on its own, but
// in one pass over the list; the replacements of one rule are then written
// into the body in one rebuild. Replacements only ever swap a scalar for a
// string, so no later lookup of the same rule could see a different shape.
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/config/global_config.h"
#include "core/json/path_query.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/redaction_list.h"
#include "personaldata/pii/pii_anonymize.h"
#include "personaldata/pii/pii_cache.h"

namespace dorrik {
namespace {

inline constexpr int64_t kUnreadableCountWalk = 50;

struct Edit {
  size_t at = 0;
  size_t len = 0;
  std::string json;  // the replacement, JSON-encoded
};

class JsonWalk {
 public:
  JsonWalk(std::string_view body, NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config,
           PIIAnalyzerResult& entry, PIIEntityStatMap& stats, std::string_view api, uint64_t limit)
      : body_(body), rec_(rec), half_(half), config_(config), entry_(entry), stats_(stats), api_(api),
        limit_(limit), mask_(piiGetMaskingInfo(entry.Type, config)) {}

  // Walks `path` from the body's root, then counts its hits.
  void Run(const std::string& path) {
    Walk(nullptr, path, path);
    piiIncCacheStats(stats_, api_, "body", half_, entry_, hits_);
  }

  std::vector<Edit>& edits() { return edits_; }

 private:
  // The value at `rel` below `base` (the root when null; `base` itself for
  // an empty `rel`).
  JsonResult At(const JsonResult* base, std::string_view rel) const {
    if (!base) return JsonGet(body_, rel);
    if (rel.empty()) return *base;
    return base->Get(rel);
  }

  // `shown` is the whole path as the walk has made it so far, for the
  // trace lines and the skipped-list note.
  void Walk(const JsonResult* base, std::string_view rel, const std::string& shown) {
    const size_t first_hash = rel.find('#');
    if (first_hash != std::string_view::npos && !(base == nullptr && first_hash == 0) &&
        WalkList(base, rel, first_hash, shown)) {
      return;
    }
    const JsonResult found = At(base, rel);
    if (!found.Exists()) {
      LTrace(&rec_, "keyStr :", shown, " doesnt exist");
      return;
    }
    const size_t hash = rel.find('#');
    if (hash == std::string_view::npos) {
      Leaf(found, shown);
      return;
    }
    const std::string_view before = rel.substr(0, hash);  // "" or ends with "."
    const std::string_view after = rel.substr(hash + 1);  // "" or starts with "."
    const JsonResult count = At(base, std::string(before) + "#");
    int64_t n = kUnreadableCountWalk;
    bool readable = false;
    if (count.kind() == JsonKind::kNumber) {
      std::string scratch;
      n = settings::ParseDecimal(count.TextView(scratch)).value_or(0);
      readable = true;
      LTrace(&rec_, "No of elem: ", n, " in keyStr:", shown);
    } else {
      LTrace(&rec_, "Couldnt figure out the no of elem in keyStr:", shown);
    }
    if (n > 0 && static_cast<uint64_t>(n) > limit_) {
      NormalizeUpdateMetaData(rec_, "pii_skipped_list_large", shown);
      Inc(PIIGlobalStats.PIISkippedListLarge);
      return;
    }
    const std::string shown_before = shown.substr(0, shown.size() - rel.size() + hash);
    const std::string_view rest = after.empty() ? after : after.substr(1);
    if (readable && !(base == nullptr && before.empty())) {
      // One pass over the list's elements.
      const JsonResult list = before.empty() ? *base : At(base, before.substr(0, before.size() - 1));
      int64_t i = 0;
      list.ForEachElement([&](const JsonResult& element) {
        if (i >= n) return;
        const std::string next = shown_before + std::to_string(i) + std::string(after);
        Walk(&element, rest, next);
        ++i;
      });
      return;
    }
    // Element paths one by one: a root list, or a count that could not be
    // read (an object may still have the keys "0", "1", ...).
    for (int64_t i = 0; i < n; ++i) {
      const std::string next_rel = std::string(before) + std::to_string(i) + std::string(after);
      Walk(base, next_rel, shown_before + std::to_string(i) + std::string(after));
    }
  }

  // A "#" path whose list is there and whole, walked in one pass: the
  // elements are read once for their number and the walk below them. It
  // answers as the walk from the queries below would (the list's match and
  // count are known from its elements); false leaves anything else (a
  // missing or broken list, an object where "#" is a key) to that walk.
  bool WalkList(const JsonResult* base, std::string_view rel, size_t hash, const std::string& shown) {
    const std::string_view before = rel.substr(0, hash);  // "" or ends with "."
    const std::string_view after = rel.substr(hash + 1);  // "" or starts with "."
    const JsonResult list = before.empty() ? *base : At(base, before.substr(0, before.size() - 1));
    if (!list.IsArray()) return false;
    std::vector<JsonResult> elements;
    elements.reserve(16);
    list.ForEachElement([&](const JsonResult& element) { elements.push_back(element); });
    // Whole when the last element (or the opening bracket) is followed by
    // the closing one: the elements' views lie inside the list's.
    const std::string_view raw = list.raw();
    size_t next = elements.empty() ? 1 : elements.back().raw().data() + elements.back().raw().size() - raw.data();
    while (next < raw.size() && (raw[next] == ' ' || raw[next] == '\t' || raw[next] == '\n' || raw[next] == '\r')) {
      ++next;
    }
    if (next != raw.size() - 1) return false;
    const int64_t n = static_cast<int64_t>(elements.size());
    LTrace(&rec_, "No of elem: ", n, " in keyStr:", shown);
    if (n > 0 && static_cast<uint64_t>(n) > limit_) {
      NormalizeUpdateMetaData(rec_, "pii_skipped_list_large", shown);
      Inc(PIIGlobalStats.PIISkippedListLarge);
      return true;
    }
    const std::string shown_before = shown.substr(0, shown.size() - rel.size() + hash);
    const std::string_view rest = after.empty() ? after : after.substr(1);
    for (int64_t i = 0; i < n; ++i) {
      Walk(&elements[static_cast<size_t>(i)], rest, shown_before + std::to_string(i) + std::string(after));
    }
    return true;
  }

  void Leaf(const JsonResult& value, const std::string& shown) {
    piiTokenizeJSONValue(value, shown);
    ++hits_;
  }

  void piiTokenizeJSONValue(const JsonResult& value, const std::string& shown) {
    const JsonKind kind = value.kind();
    std::optional<std::string> replacement;
    if (kind == JsonKind::kString || kind == JsonKind::kNumber) {
      std::string scratch;
      const std::string_view text = kind == JsonKind::kNumber ? value.raw() : value.TextView(scratch);
      replacement = piiJSONReplacement(text, kind == JsonKind::kNumber, mask_, entry_.Start, config_);
      if (!replacement) return;  // the entity leaves such values alone
    } else {
      LTrace(&rec_, "piiTokenizeJSON: Datatype unexpected not anonymizing:", JsonKindName(kind),
             " Path: ", entry_.GenJSONPath);
    }
    if (!replacement || replacement->empty()) {
      Inc(PIIGlobalStats.PIIIncorrectDataType);
      return;
    }
    if (!entry_.Sample) {
      if (kind == JsonKind::kNumber) entry_.Sample = boost::json::value(settings::ParseDecimal(*replacement).value_or(0));
      else entry_.Sample = boost::json::value(*replacement);
    }
    if (value.index() == std::string_view::npos || value.index() + value.raw().size() > body_.size()) {
      LError(&rec_, "PII: error setting json field, err:", "no position for path ", shown);
      return;
    }
    Edit e;
    e.at = value.index();
    e.len = value.raw().size();
    AppendJsonString(e.json, *replacement);
    edits_.push_back(std::move(e));
  }

  std::string_view body_;
  NormalizedMsgInfo& rec_;
  PIIHTTPMsgType half_;
  const PIIConfigType& config_;
  PIIAnalyzerResult& entry_;
  PIIEntityStatMap& stats_;
  std::string_view api_;
  uint64_t limit_;
  PIIMaskingInfo mask_;
  std::vector<Edit> edits_;
  uint64_t hits_ = 0;
};

// Writes the edits into `body`.
void ApplyEdits(std::string& body, std::vector<Edit>& edits) {
  if (edits.empty()) return;
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(body.size() + edits.size() * 8);
  size_t pos = 0;
  for (const Edit& e : edits) {
    if (e.at < pos) continue;  // never overlapping; kept safe all the same
    out.append(body, pos, e.at - pos);
    out += e.json;
    pos = e.at + e.len;
  }
  out.append(body, pos, std::string::npos);
  body.swap(out);
}

}  // namespace

int64_t piiGetElementsNum(NormalizedMsgInfo& rec, std::string_view body, std::string_view path) {
  const size_t hash = path.find('#');
  if (hash == std::string_view::npos) return 0;
  const JsonResult count = JsonGet(body, std::string(path.substr(0, hash)) + "#");
  if (count.kind() == JsonKind::kNumber) {
    std::string scratch;
    const int64_t n = settings::ParseDecimal(count.TextView(scratch)).value_or(0);
    LTrace(&rec, "No of elem: ", n, " in keyStr:", path);
    return n;
  }
  LTrace(&rec, "Couldnt figure out the no of elem in keyStr:", path);
  return kUnreadableCountWalk;
}

void piiAnonymizeJsonBodyFields(piiAPICacheType& cache, const PIIEntityType&, PIIAnonyInfoMap& info,
                                NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config) {
  const std::string_view half_text = PIIHTTPMsgTypeText(half);
  const size_t h = half == PIIHTTPMsgResp ? 1 : 0;
  if (rec.PII.ValidData.size() <= h || !rec.PII.ValidData[h].isValidBody) {
    LTrace(&rec, "PII:", half_text, " not a valid body to anonymize, Source:", static_cast<int>(rec.Src_info.Source));
    return;
  }
  if (config.DynamicCache || piiInfoEmpty(cache, info)) return;
  std::optional<std::string>& transformed = h ? rec.HTTPResp.TransformedBody : rec.HTTPReq.TransformedBody;
  std::string& body = transformed ? *transformed : (h ? rec.HTTPResp.Body : rec.HTTPReq.Body);

  const uint64_t limit = GlobalConfigForThread().AnonymizationListLimit;
  PIIAppCacheType app = PIIGetCacheStatic(rec.IdentifiedApp);
  const std::string api = piiGetURI(rec);
  PIIAnonyInfoMap samples;
  bool changed = false;
  {
    std::shared_lock g(cache.Lock);
    for (const auto& [key, live] : info) {
      if (metaDataBodyPathInRedactionList(rec, live.GenJSONPath, half == PIIHTTPMsgResp)) {
        LTrace(&rec, "PII: Path:", live.GenJSONPath, " in redaction list, skipping anonymization");
        Inc(PIIGlobalStats.PIIRedactionSkip);
        continue;
      }
      LTrace(&rec, "PII:", half_text, " Path to Anonymize:", live.GenJSONPath, " pii-type:", live.Type);
      PIIAnalyzerResult entry = live;
      JsonWalk walk(body, rec, half, config, entry, *app.piiCacheStats, api, limit);
      walk.Run(live.GenJSONPath);
      // The views of the walk end here, before the body changes.
      ApplyEdits(body, walk.edits());
      changed = true;
      if (!live.Sample && entry.Sample) samples[key] = std::move(entry);
    }
  }
  if (changed) Inc(PIIGlobalStats.PIIJSONBodyAnonymizations);
  piiUpdateCacheSamples(info, samples, cache);
}

}  // namespace dorrik
