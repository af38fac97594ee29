/*
 * Takes one record through metadata redaction, blanking of headers by name, and then, for each
 * valid half, a preparation step followed by masking with static rules. The preparation leaves its
 * results in the record, as flags and body function pointers under rec.PII, and the masking step
 * picks the body function up from there, so a half must be prepared before it is masked. Blanking
 * runs before masking, so a header subject to both is masked from the marker and not from its real
 * value. The rule cache is shared between threads; an entry is copied out under a shared lock and
 * used after that lock is released.
 */
#include "personaldata/pii/pii_datapath.h"

#include <mutex>
#include <optional>

#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/redaction.h"
#include "personaldata/pii/pii_anonymize.h"
#include "personaldata/pii/pii_cache.h"
#include "pipeline/upload/encode.h"

namespace dorrik {
namespace {

constexpr std::string_view kHeaderRedacted = "[REDACTED]";

int SourceOf(const NormalizedMsgInfo& rec) { return static_cast<int>(rec.Src_info.Source); }

// `name` lower-cased into `buf`, which callers reuse across headers.
const std::string& LowerInto(std::string& buf, std::string_view name) {
  // The result refers to the caller's buffer, so it holds only until the next call with the same
  // buffer.
  buf.assign(name);
  settings::LowerInPlace(buf);
  return buf;
}

const StringListMap& HeadersOf(const NormalizedMsgInfo& rec, int half) {
  return half == PIIHTTPMsgResp ? rec.HTTPResp.CannonicalHeaders : rec.HTTPReq.CannonicalHeaders;
}

// The half is used as an index without a check, so callers must pass one of the two halves.
// HeadersOf differs: it takes every value but PIIHTTPMsgResp as the request.
PIIValidDataType& FlagsOf(NormalizedMsgInfo& rec, int half) {
  return rec.PII.ValidData[static_cast<size_t>(half)];
}

// Both slots are written together, so choosing the JSON anonymizer also clears a transform set
// earlier for a form body.
void SetBodyFunctions(NormalizedMsgInfo& rec, int half, FuncPIIBodyAnonymizerType anonymize,
                      FuncPIITransformBodyType transform) {
  rec.PII.PIIBodyAnonymize[static_cast<size_t>(half)] = anonymize;
  rec.PII.PIITransformBody[static_cast<size_t>(half)] = transform;
}

// The content text and kind of a half's body: the first value of its
// "Content-Type" header with the half's detected kind, or "Unknown" and no
// kind when the header is missing or holds no value.
struct BodyContent {
  std::string_view text = "Unknown";
  ContentIdentifierType kind = ContentIdentifierType::ContentUnknown;
};
// The detected kind counts only when the header has a value: a body detected as JSON without a
// Content-Type comes back as unknown and is then treated as unsupported.
BodyContent ContentOf(const NormalizedMsgInfo& rec, int half) {
  const StringListMap& headers = HeadersOf(rec, half);
  auto it = headers.find("Content-Type");
  if (it == headers.end() || it->second.empty()) return {};
  // The text is a view into the record's header value, so it must not be used after that header
  // changes.
  return {it->second.front(), half == PIIHTTPMsgResp ? rec.HTTPResp.ContentType : rec.HTTPReq.ContentType};
}

}  // namespace

bool piiCheckHeader(const NormalizedMsgInfo& rec, int half, const PIIConfigType& config) {
  // Rejected here because HeadersOf would otherwise answer for the request half.
  if (half != PIIHTTPMsgReq && half != PIIHTTPMsgResp) return false;
  const std::string_view half_text = PIIHTTPMsgTypeText(half);
  if (config.HeaderAnonymization) {
    const StringListMap& headers = HeadersOf(rec, half);
    if (headers.empty()) return false;
    std::string lower;
    for (const auto& [name, values] : headers) {
      // Policy names are looked up in lower case. Being listed is enough to pass over a header
      // here, whether or not its entry asks for redaction; without a list the first header settles
      // the answer.
      if (config.DisabledHeaders && config.DisabledHeaders->count(LowerInto(lower, name))) continue;
      if (log::Enabled(log::Level::Trace))
        LTrace(&rec, "PII: ", half_text, " CheckHeader found header for anonymization: ", name,
               " api:", piiGetURI(rec));
      return true;
    }
  }
  LTrace(&rec, "PII:", half_text, " CheckHeader no header for anonymization.");
  return false;
}

PIIEvalState piiFilterOutMsg(NormalizedMsgInfo& rec, int half, const PIIConfigType& config) {
  PIIValidDataType& flags = FlagsOf(rec, half);
  flags.isValidHeader = piiCheckHeader(rec, half, config);

  // The query string belongs to the request, so this is false for every response.
  flags.isValidQuery = half == PIIHTTPMsgReq && !rec.HTTPReq.Query.empty();
  if (!flags.isValidQuery) LTrace(&rec, "PII msgType:", half, " Query not found");

  const std::string* body = nullptr;
  // An incomplete message leaves the pointer null and is counted as skipped; an empty body takes
  // the same branch below but is not counted.
  if (ShouldSendCompleteMsg(rec)) body = half == PIIHTTPMsgResp ? &rec.HTTPResp.Body : &rec.HTTPReq.Body;
  else Inc(PIIGlobalStats.SkippedBodyAnonymization);

  PIIEvalState state = kPIIStateNothingPending;
  if (!body || body->empty()) {
    LTrace(&rec, "PII msgType:", half, " Body not present/skipping anonymization");
    flags.isValidBody = false;
  } else {
    const BodyContent content = ContentOf(rec, half);
    // The detected kind is tested before the header text, so a body detected as JSON is handled as
    // JSON even if its type also contains "text".
    if (content.kind == ContentIdentifierType::ContentJSON) {
      SetBodyFunctions(rec, half, piiAnonymizeJsonBodyFields, nullptr);
      flags.isValidBody = true;
      state = kPIIStateInfoReady;
    } else if (content.kind == ContentIdentifierType::ContentForm) {
      SetBodyFunctions(rec, half, piiAnonymizeFormBodyFields, piiConvertQueryToJSON);
      flags.isValidBody = true;
      state = kPIIStateInfoReady;
    } else if (content.text.find("text") != std::string_view::npos) {
      // No anonymizer treats unformatted text: the flags only say whether
      // the policy would have it looked at.
      if (config.UnformattedAnonymization) {
        // Returning here keeps the unformatted state from being replaced by the general rule at
        // the end.
        flags.isValidBody = true;
        return kPIIStateUnformattedBody;
      }
      flags.isValidBody = false;
      flags.isValidQuery = false;
      return kPIIStateNothingPending;
    } else {
      LTrace(&rec, "PII msgType:", half, " Content type:", content.text, " not supported for PII");
      Inc(PIIGlobalStats.PIIUnsupportedContentBypass);
      flags.isValidBody = false;
    }
  }
  if (state == kPIIStateNothingPending && (flags.isValidQuery || flags.isValidHeader)) state = kPIIStateInfoReady;
  return state;
}

void piiAnonymizeFromStaticConfig(NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config) {
  // Held by value for the whole call, so a policy update or a clear that replaces the registry's
  // entry meanwhile does not change the rules this half is treated with.
  const PIIAppCacheType app = PIIGetCacheStatic(rec.IdentifiedApp);
  // The API's key is built only when the application has static rules to
  // look it up in (or the trace line names it).
  std::string api;
  std::optional<PIIEntityType> entry;
  {
    // Held only to find and copy the entry. The anonymizers below lock the same cache themselves,
    // so it must be released before they run.
    std::shared_lock g(app.piiAPICacheStatic->Lock);
    const auto& table = app.piiAPICacheStatic->ApiTable;
    if (!table.empty()) {
      api = piiGetURI(rec);
      auto it = table.find(api);
      if (it != table.end()) entry = it->second[half == PIIHTTPMsgResp ? 1 : 0];
    }
  }
  if (!entry) {
    if (log::Enabled(log::Level::Trace) && api.empty()) api = piiGetURI(rec);
    LTrace(&rec, "PII:No static cache found for  ", api);
    return;
  }
  LTrace(&rec, "PII: Anonymizing in data path for uri: ", api, " using static config");
  piiAPICacheType& cache = *app.piiAPICacheStatic;
  piiAnonymizeQueryFields(cache, *entry, piiInfoOrEmpty(entry->QueryAnonyInfo), rec, half, config);
  const size_t h = half == PIIHTTPMsgResp ? 1 : 0;
  // Null when the preparation chose no anonymizer for this body; the query and the headers are
  // treated all the same.
  if (rec.PII.PIIBodyAnonymize.size() > h && rec.PII.PIIBodyAnonymize[h])
    rec.PII.PIIBodyAnonymize[h](cache, *entry, piiInfoOrEmpty(entry->BodyAnonyInfo), rec, half, config);
  piiAnonymizeHeaderFields(cache, *entry, piiInfoOrEmpty(entry->HeaderAnonyInfo), rec, half, config);
}

PIIEvalState piiCheck(NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config) {
  // The returned state is dropped: what happens next depends on the flags and functions stored in
  // the record.
  piiFilterOutMsg(rec, half, config);
  if (config.DynamicCache) return kPIIStateNothingPending;
  LTrace(&rec, "PII: only doing static cache anonymization");
  piiAnonymizeFromStaticConfig(rec, half, config);
  return kPIIStateNothingPending;
}

void headerRedaction(StringListMap& headers, const PIIConfigType& config) {
  if (!config.DisabledHeaders || config.DisabledHeaders->empty()) return;
  std::string lower;
  for (auto& [name, values] : headers) {
    auto it = config.DisabledHeaders->find(LowerInto(lower, name));
    // A listed header whose entry is not marked for redaction keeps its values.
    if (it == config.DisabledHeaders->end() || !it->second.Redact) continue;
    // Values are replaced one by one, so the header keeps its place and its number of values: two
    // secrets become two markers.
    for (std::string& v : values) v = kHeaderRedacted;
  }
}

void piiPerformHeaderRedaction(const PIIConfigType& config, NormalizedMsgInfo& rec) {
  if (!config.DisabledHeaders || !GetGlobalConfigPerAppBool(rec.IdentifiedApp, "redaction")) return;
  if (!rec.HTTPResp.CannonicalHeaders.empty()) headerRedaction(rec.HTTPResp.CannonicalHeaders, config);
  if (!rec.HTTPReq.CannonicalHeaders.empty()) headerRedaction(rec.HTTPReq.CannonicalHeaders, config);
}

ModuleReturn piiDataHandlerWrapper(NormalizedMsgInfo& rec, const PIIConfigType* config) {
  const ModuleReturn done{std::nullopt, ModuleAction::Log};
  if (!config) return done;
  LTrace(&rec, "PII: piiDataHandlerWrapper, source:", SourceOf(rec));

  // Only counted and traced; the record goes through the same steps with or without alerts.
  if (!rec.AlertInfo.empty()) {
    Inc(MetaDataStats.AlertInfoPresentAtPII);
    LTrace(&rec, "PII: AlertInfo present (", rec.AlertInfo.size(),
           " entries) — alert payloads were serialized before PII anonymization and may contain raw values");
  }

  // The credentials the session and identity work listed, before this
  // module's own masking (which leaves what is listed to it).
  metaDataPerformRedaction(rec);

  // Both halves' headers are treated by one pass; a second pass for the
  // response half would find them already blanked.
  if (rec.ValidHTTPReq || rec.ValidHTTPResp) piiPerformHeaderRedaction(*config, rec);

  if (config->Enabled) {
    if (rec.ValidHTTPReq) {
      // Shows the state the record arrived with, which the next statement overwrites.
      LTrace(&rec, "PII: Valid HTTP request, piiCheck state:", static_cast<int>(rec.PII.ReqState),
             " Source:", SourceOf(rec));
      rec.PII.ReqState = piiCheck(rec, PIIHTTPMsgReq, *config);
    }
    if (rec.ValidHTTPResp) {
      LTrace(&rec, "PII: Valid HTTP response, piiCheck state:", static_cast<int>(rec.PII.RespState),
             " Source:", SourceOf(rec));
      rec.PII.RespState = piiCheck(rec, PIIHTTPMsgResp, *config);
    }
  } else {
    // Both states are set here whether or not the halves are valid, whereas the enabled branch
    // leaves the state of an invalid half as it was.
    rec.PII.ReqState = kPIIStateNothingPending;
    rec.PII.RespState = kPIIStateNothingPending;
  }
  return done;
}

}  // namespace dorrik
