#include "record/normalized_msg_info.h"

namespace dorrik {

NormalizedMsgPtr NewNormalizedMsgInfo(PSrcInfo_PSourceType source) {
  auto rec = std::make_unique<NormalizedMsgInfo>();
  rec->Msg_header.Version = "1.0";
  rec->Msg_header.MessageTime = std::chrono::system_clock::now();
  rec->Msg_header.MessageMonotonic = std::chrono::steady_clock::now();
  rec->Src_info.Source = source;
  normalize_pii_alloc(*rec);
  return rec;
}

void normalize_pii_alloc(NormalizedMsgInfo& rec) {
  rec.PII = PIIInfo{};
  rec.PII.ValidData.resize(2);
  rec.PII.PIIBodyAnonymize.resize(2);
  rec.PII.PIITransformBody.resize(2);
}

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

}  // namespace dorrik
