#include "record/normalized_msg_info.h"

#include <new>

namespace dorrik {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kKeptRecords = 0;  // every block goes back, so the sanitizers see each use
#else
// About two returns' worth (ReturnBox gives a maker its records back at
// least 16 at a time): some 90 KiB a thread at most.
constexpr size_t kKeptRecords = 32;
#endif

// Trivially destructible, so it stays readable while the thread's other
// objects are destroyed at its end; KeptRecordsRelease empties it first.
struct KeptRecords {
  void* blocks[kKeptRecords > 0 ? kKeptRecords : 1];
  size_t count;
  bool maker;  // this thread has made a record
  bool ended;  // the thread is ending: nothing more is kept
};
thread_local KeptRecords t_kept{};

struct KeptRecordsRelease {
  bool armed = false;
  ~KeptRecordsRelease() {
    for (size_t i = 0; i < t_kept.count; ++i) ::operator delete(t_kept.blocks[i]);
    t_kept.count = 0;
    t_kept.ended = true;
  }
};
thread_local KeptRecordsRelease t_release;

}  // namespace

void* NormalizedMsgInfo::operator new(std::size_t size) {
  KeptRecords& k = t_kept;
  if (size == sizeof(NormalizedMsgInfo) && !k.ended) {
    if (k.count > 0) return k.blocks[--k.count];
    if (!k.maker) {
      k.maker = true;
      t_release.armed = true;  // made now: its destructor gives the kept blocks back at the thread's end
    }
  }
  return ::operator new(size);
}

void NormalizedMsgInfo::operator delete(void* p, std::size_t size) noexcept {
  KeptRecords& k = t_kept;
  if (size == sizeof(NormalizedMsgInfo) && k.maker && !k.ended && k.count < kKeptRecords) {
    k.blocks[k.count++] = p;
    return;
  }
  ::operator delete(p);
}

NormalizedMsgPtr NewNormalizedMsgInfo(PSrcInfo_PSourceType source) {
  auto rec = std::make_unique<NormalizedMsgInfo>();
  rec->Msg_header.Version = "1.0";
  rec->Msg_header.MessageTime = std::chrono::system_clock::now();
  rec->Msg_header.MessageMonotonic = std::chrono::steady_clock::now();
  rec->Src_info.Source = source;
  normalize_pii_alloc(*rec);
  return rec;
}

void normalize_pii_alloc(NormalizedMsgInfo& rec) { rec.PII = PIIInfo{}; }

namespace {
StringListMap* MetaDataMap(NormalizedMsgInfo& rec) {
  if (rec.ValidHTTPReq) return &rec.HTTPReq.SessionMetaData;
  if (rec.ValidHTTPResp) return &rec.HTTPResp.SessionMetaData;
  return nullptr;
}
}  // namespace

void NormalizeUpdateMetaData(NormalizedMsgInfo& rec, std::string_view key, std::string_view value) {
  if (auto* m = MetaDataMap(rec)) (*m)[key].emplace_back(value);
}

template <class S>
  requires std::same_as<S, std::string>
void NormalizeUpdateMetaData(NormalizedMsgInfo& rec, std::string_view key, S&& value) {
  if (auto* m = MetaDataMap(rec)) (*m)[key].push_back(std::move(value));
}
template void NormalizeUpdateMetaData<std::string>(NormalizedMsgInfo&, std::string_view, std::string&&);

void NormalizeClearMetaData(NormalizedMsgInfo& rec, std::string_view key) {
  if (auto* m = MetaDataMap(rec)) {
    auto it = m->find(key);
    if (it != m->end()) m->erase(it);
  }
}

namespace {

// What a map entry costs beside its texts: the node or slot and the
// strings' own headers.
constexpr uint64_t kEntryBytes = 64;

uint64_t MapBytes(const StringListMap& m) {
  uint64_t n = 0;
  for (const auto& [name, values] : m) {
    n += kEntryBytes + name.size();
    for (const auto& v : values) n += v.size();
  }
  return n;
}

// Names with one text each: a map's or a list's.
template <class Pairs>
uint64_t PairBytes(const Pairs& m) {
  uint64_t n = 0;
  for (const auto& [name, value] : m) n += kEntryBytes + name.size() + value.size();
  return n;
}
uint64_t MapBytes(const std::map<std::string, std::string>& m) { return PairBytes(m); }
uint64_t MapBytes(const HeaderTextList& m) { return PairBytes(m); }

uint64_t RequestBytes(const httpReq& r) {
  const EncodeReqHeadersType& e = r.EncodeReqHeaders;
  uint64_t n = r.Url.size() + r.Uri.size() + r.RawUri.size() + r.Query.size() + r.Body.size() +
               (r.TransformedBody ? r.TransformedBody->size() : 0) + MapBytes(r.SessionMetaData) +
               MapBytes(r.Headers) + MapBytes(r.CannonicalHeaders) + MapBytes(e.ReqHeaderExtra);
  for (const std::string* t : {&e.ReqHeaderUserAgent, &e.ReqHeaderContentType, &e.ReqHeaderContentEncoding,
                               &e.ReqHeaderCookie, &e.ReqHeaderXUserId, &e.ReqHeaderAuthentication,
                               &e.ReqHeaderAuthorization, &e.ReqHeaderXRequestId, &e.ReqHeaderXFF,
                               &e.ReqHeaderXFP, &e.ReqHeaderHost})
    n += t->size();
  return n;
}

uint64_t ResponseBytes(const httpResp& r) {
  const EncodeRespHeadersType& e = r.EncodeRespHeaders;
  return r.Body.size() + (r.TransformedBody ? r.TransformedBody->size() : 0) + r.ResponseCodeDetails.size() +
         MapBytes(r.SessionMetaData) + MapBytes(r.Headers) + MapBytes(r.CannonicalHeaders) +
         e.RespHeaderContentType.size() + e.RespHeaderContentEncoding.size() + MapBytes(e.RespHeaderExtra);
}

}  // namespace

uint64_t ApproxHeldBytes(const NormalizedMsgInfo& rec) {
  uint64_t n = sizeof(NormalizedMsgInfo) + RequestBytes(rec.HTTPReq) + ResponseBytes(rec.HTTPResp) +
               MapBytes(rec.QueryParams) + MapBytes(rec.PathParams) + rec.APIPath.size() + rec.APIString.size() +
               rec.TervolanAction.Details.size();
  for (const auto& w : rec.WAFMatchedRules) n += kEntryBytes + w.AuditLog.size();
  return n;
}

}  // namespace dorrik
