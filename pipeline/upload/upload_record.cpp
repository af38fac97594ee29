#include "pipeline/upload/upload_record.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/json/writer.h"
#include "core/time/time_text.h"

namespace dorrik {

UploadNotes::Entry& UploadNotes::Slot(std::string_view name) {
  // The notes mostly come from a sorted map: a name past the last is added
  // at the end without a search.
  if (entries_.empty() || entries_.back().name < name) {
    entries_.emplace_back();
    entries_.back().name = name;
    return entries_.back();
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == entries_.end() || it->name != name) {
    it = entries_.insert(it, Entry{});
    it->name = name;
  }
  return *it;
}

void UploadNotes::SetView(std::string_view name, std::string_view value) {
  Entry& e = Slot(name);
  e.view = value;
  e.held.clear();
  e.owned = false;
}

void UploadNotes::SetOwned(std::string_view name, std::string value) {
  Entry& e = Slot(name);
  e.view = {};
  e.held = std::move(value);
  e.owned = true;
}

std::string_view UploadNotes::Find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name == name ? it->value() : std::string_view();
}
std::string JoinValues(std::span<const std::string> values) {
  if (values.size() == 1) return values.front();  // the common case, copied whole
  std::string out;
  size_t size = values.empty() ? 0 : values.size() - 1;
  for (const auto& v : values) size += v.size();
  out.reserve(size);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out.append(values[i]);
  }
  return out;
}

namespace {

// Local date and time, `sep` between them, then the fraction of the second
// in `frac_width` digits (`frac_div` nanoseconds a unit): one is written per
// record, without printf.
std::string DateTimeText(std::chrono::system_clock::time_point t, char sep, long frac_div, int frac_width) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const CivilTime c = ToCivil(ns, TimeZone::Local);
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c.tm, sep);
  AppendFixedFraction(out, static_cast<unsigned long>(c.nanos / frac_div), frac_width);
  return out;
}

}  // namespace

std::string TimeStampToDateTimeString(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return {};
  return DateTimeText(*t, 'T', 1000, 6);
}

std::string BatchMessageTime(std::chrono::system_clock::time_point t) { return DateTimeText(t, ' ', 1000000, 3); }

namespace {

// A member name as it goes out between two members: the comma, the quoted
// name and the colon, made when the program is compiled. The upload
// record's names are fixed and need no escaping, so writing one is a copy
// instead of a scan; a name that would need escaping does not compile.
template <size_t N>
struct MemberName {
  char text[N + 3] = {};  // ,"name":  (N counts the zero that ends the name)
  consteval MemberName(const char (&name)[N]) {
    text[0] = ',';
    text[1] = '"';
    for (size_t i = 0; i + 1 < N; ++i) {
      const char c = name[i];
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) >= 0x80)
        throw "a member name that needs escaping";
      text[2 + i] = c;
    }
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
  static constexpr size_t size = N + 3;
};

// Writes one upload record's members in order, as JsonWriter writes them
// (the same value texts, the same escaping), with the names copied whole.
// The record is written at a pointer into the thread's scratch room: each
// member makes sure of the most it can take, and the room grows only when
// a record is longer than any before it, instead of a length check and a
// call for every piece. The whole record is then appended to `out` at once.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out), room_(ThreadRoom()) {
    p_ = room_.data.get();
    end_ = p_ + room_.size;
    *p_++ = '{';
  }
  // Ends the record and appends it to `out`.
  void End() {
    Room(1);
    *p_++ = '}';
    out_.append(room_.data.get(), static_cast<size_t>(p_ - room_.data.get()));
    // Room grown for an outsized record is not kept by every thread that
    // once wrote one.
    if (room_.size > kKeptRoom) room_ = Scratch{};
  }

  template <MemberName K>
  void Str(std::string_view v) {
    Room(K.size + JsonStringRoom(v.size()));
    Name<K>();
    // Many of a record's members are empty: their quotes go without a call.
    if (v.empty()) {
      Put("\"\"");
      return;
    }
    p_ = WriteJsonString(p_, v);
  }
  template <MemberName K, class I>
  void Num(I v) {
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    Room(K.size + 24);
    Name<K>();
    p_ = std::to_chars(p_, end_, v).ptr;
  }
  template <MemberName K>
  void Flag(bool v) {
    Room(K.size + 5);
    Name<K>();
    Put(v ? std::string_view("true") : std::string_view("false"));
  }
  template <MemberName K>
  void Bytes(const std::optional<std::string_view>& b) {
    Room(K.size + 4 + (b ? Base64Room(b->size()) : 0));
    Name<K>();
    if (!b) {
      Put("null");
      return;
    }
    *p_++ = '"';
    p_ = WriteBase64(p_, *b);
    *p_++ = '"';
  }
  template <MemberName K>
  void List(const std::vector<std::string>& v) {
    Room(K.size + 1);
    Name<K>();
    *p_++ = '[';
    for (size_t i = 0; i < v.size(); ++i) {
      Room(1 + JsonStringRoom(v[i].size()));
      if (i) *p_++ = ',';
      p_ = WriteJsonString(p_, v[i]);
    }
    Room(1);
    *p_++ = ']';
  }
  template <MemberName K>
  void Notes(const UploadNotes& notes) {
    Room(K.size + 1);
    Name<K>();
    *p_++ = '{';
    bool first = true;
    for (const auto& n : notes) {
      const std::string_view value = n.value();
      Room(2 + JsonStringRoom(n.name.size()) + JsonStringRoom(value.size()));
      if (!first) *p_++ = ',';
      first = false;
      p_ = WriteJsonString(p_, n.name);
      *p_++ = ':';
      p_ = WriteJsonString(p_, value);
    }
    Room(1);
    *p_++ = '}';
  }

 private:
  // A thread's room for writing records in: never cleared before use, as
  // each byte is written before it is read.
  struct Scratch {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  // Room for a typical record, made on a thread's first record; the most
  // kept after a longer one.
  static constexpr size_t kFirstRoom = 8 << 10;
  static constexpr size_t kKeptRoom = 64 << 10;
  static Scratch& ThreadRoom() {
    thread_local Scratch room;
    if (!room.data) {
      room.data = std::make_unique_for_overwrite<char[]>(kFirstRoom);
      room.size = kFirstRoom;
    }
    return room;
  }

  // Makes sure `n` more bytes fit at p_.
  [[gnu::always_inline]] void Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
  }
  [[gnu::noinline]] void Grow(size_t n) {
    const size_t used = static_cast<size_t>(p_ - room_.data.get());
    const size_t size = std::max(room_.size * 2, used + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(bigger.get(), room_.data.get(), used);
    room_.data = std::move(bigger);
    room_.size = size;
    p_ = room_.data.get() + used;
    end_ = room_.data.get() + size;
  }
  // Inlined, so that the fixed texts it is given become plain stores.
  [[gnu::always_inline]] void Put(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  template <MemberName K>
  void Name() {
    // The first member goes without the comma.
    if (first_) {
      std::memcpy(p_, K.text + 1, K.size - 1);
      p_ += K.size - 1;
      first_ = false;
    } else {
      std::memcpy(p_, K.text, K.size);
      p_ += K.size;
    }
  }

  std::string& out_;
  Scratch& room_;
  char* p_ = nullptr;    // where the next byte goes
  char* end_ = nullptr;  // the end of the room
  bool first_ = true;
};

}  // namespace

void PEncodedNormalizedMsgInfo::AppendJson(std::string& out) const {
  RecordWriter w(out);
  w.Num<"SrcInfo.Source">(static_cast<int64_t>(Source));
  w.Str<"SrcInfo.RemoteAddress">(RemoteAddress);
  w.Str<"LogVersion">(LogVersion);
  w.Str<"Id">(Id);
  w.Str<"SessionStats.StartTime">(StartTime);
  w.Num<"SessionStats.TimeToLastDownstreamTxByte">(TimeToLastDownstreamTxByte);
  w.Str<"DownstreamL3L4.SourceIP">(DownstreamL3L4SourceIP);
  w.Str<"DownstreamL3L4.DestIP">(DownstreamL3L4DestIP);
  w.Str<"DownstreamL3L4.L4Protocol">(DownstreamL3L4L4Protocol);
  w.Num<"DownstreamL3L4.SourcePort">(DownstreamL3L4SourcePort);
  w.Num<"DownstreamL3L4.DestPort">(DownstreamL3L4DestPort);
  w.Str<"UpstreamL3L4.SourceIP">(UpstreamL3L4SourceIP);
  w.Str<"UpstreamL3L4.DestIP">(UpstreamL3L4DestIP);
  w.Str<"UpstreamL3L4.L4Protocol">(UpstreamL3L4L4Protocol);
  w.Num<"UpstreamL3L4.SourcePort">(UpstreamL3L4SourcePort);
  w.Num<"UpstreamL3L4.DestPort">(UpstreamL3L4DestPort);
  w.Str<"L7Protocol">(L7Protocol);
  w.Str<"HTTPReq.Method">(HTTPReqMethod);
  w.Str<"HTTPReq.Uri">(HTTPReqUri);
  w.Str<"HTTPReq.Query">(HTTPReqQuery);
  w.Num<"HTTPReq.BodyLength">(HTTPReqBodyLength);
  w.Bytes<"HTTPReq.Body">(HTTPReqBody);
  w.Str<"HTTPReq.PathParams">(HTTPReqPathParams);
  w.Str<"Req.Header.user-agent">(ReqHeaderUserAgent);
  w.Num<"Req.Header.content-length">(ReqHeaderContentLength);
  w.Str<"Req.Header.content-type">(ReqHeaderContentType);
  w.Str<"Req.Header.content-encoding">(ReqHeaderContentEncoding);
  w.Str<"Req.Header.cookie">(ReqHeaderCookie);
  w.Str<"Req.Header.x-user-id">(ReqHeaderXUserId);
  w.Str<"Req.Header.authentication">(ReqHeaderAuthentication);
  w.Str<"Req.Header.authorization">(ReqHeaderAuthorization);
  w.Str<"Req.Header.x-Request-id">(ReqHeaderXRequestId);
  w.Str<"Req.Header.x-forwarded-for">(ReqHeaderXFF);
  w.Str<"Req.Header.x-forwarded-proto">(ReqHeaderXFP);
  w.Str<"Req.Header.host">(ReqHeaderHost);
  w.Str<"Req.Header.extra">(ReqHeaderExtra);
  w.Num<"HTTPResp.BodyLength">(HTTPRespBodyLength);
  w.Bytes<"HTTPResp.Body">(HTTPRespBody);
  w.Num<"HTTPResp.ResponseCode">(HTTPRespResponseCode);
  w.Str<"HTTPResp.ResponseCodeDetails">(HTTPRespResponseCodeDetails);
  w.Num<"Resp.Header.content-length">(RespHeaderContentLength);
  w.Str<"Resp.Header.content-type">(RespHeaderContentType);
  w.Str<"Resp.Header.content-encoding">(RespHeaderContentEncoding);
  w.Str<"Resp.Header.extra">(RespHeaderExtra);
  w.Str<"session_id">(Session_ID);
  w.Str<"auth_session_id">(Auth_Session_ID);
  w.Str<"user_id">(UserID);
  w.Str<"user_role">(UserRole);
  w.Str<"APIInfo.Name">(APIInfoName);
  w.Num<"APIInfo.Id">(APIInfoId);
  w.Str<"APIInfo.File">(APIInfoFile);
  w.Str<"APIInfo.DebugErrorRecord">(APIInfoDebugErrorRecord);
  w.Flag<"KelbrinAction.FinalActionLog">(KelbrinActionFinalActionLog);
  w.Flag<"KelbrinAction.ModuleActionBlock">(KelbrinActionModuleActionBlock);
  w.Flag<"KelbrinAction.SimulationModeOverride">(KelbrinActionSimulationModeOverride);
  w.List<"KelbrinAction.DropModules">(KelbrinActionDropModules);
  w.List<"KelbrinAction.MatchedRules">(KelbrinActionMatchedRules);
  w.Str<"KelbrinAction.Details">(KelbrinActionDetails);
  w.Notes<"MetaDataMap">(MetaDataMap);
  w.Flag<"MetaDataOnly">(MetaDataOnly);
  w.Num<"APIID">(APIID);
  w.List<"error_flags">(ErrorFlags);
  w.Str<"Proto">(Proto);
  w.End();
}

void PEncodedNormalizedMsgInfo::Clear() {
  // Every member, in declaration order; a member added above is cleared here too.
  Source = PSrcInfo_PSourceType::SOURCE_TYPE_NONE;
  RemoteAddress = {};
  LogVersion = {};
  Id = {};
  StartTime.clear();
  TimeToLastDownstreamTxByte = 0;
  DownstreamL3L4SourceIP = {};
  DownstreamL3L4DestIP = {};
  DownstreamL3L4L4Protocol.clear();
  DownstreamL3L4SourcePort = 0;
  DownstreamL3L4DestPort = 0;
  UpstreamL3L4SourceIP = {};
  UpstreamL3L4DestIP = {};
  UpstreamL3L4L4Protocol.clear();
  UpstreamL3L4SourcePort = 0;
  UpstreamL3L4DestPort = 0;
  L7Protocol = {};
  HTTPReqMethod = {};
  HTTPReqUri = {};
  HTTPReqQuery = {};
  HTTPReqBodyLength = 0;
  HTTPReqBody.reset();
  HTTPReqPathParams.clear();
  ReqHeaderUserAgent = {};
  ReqHeaderContentLength = 0;
  ReqHeaderContentType = {};
  ReqHeaderContentEncoding = {};
  ReqHeaderCookie = {};
  ReqHeaderXUserId = {};
  ReqHeaderAuthentication = {};
  ReqHeaderAuthorization = {};
  ReqHeaderXRequestId = {};
  ReqHeaderXFF = {};
  ReqHeaderXFP = {};
  ReqHeaderHost = {};
  ReqHeaderExtra.clear();
  HTTPRespBodyLength = 0;
  HTTPRespBody.reset();
  HTTPRespResponseCode = 0;
  HTTPRespResponseCodeDetails = {};
  RespHeaderContentLength = 0;
  RespHeaderContentType = {};
  RespHeaderContentEncoding = {};
  RespHeaderExtra.clear();
  Session_ID.clear();
  Auth_Session_ID = {};
  UserID = {};
  UserRole = {};
  APIInfoName = {};
  APIInfoId = 0;
  APIInfoFile = {};
  APIInfoDebugErrorRecord = {};
  KelbrinActionFinalActionLog = false;
  KelbrinActionModuleActionBlock = false;
  KelbrinActionSimulationModeOverride = false;
  KelbrinActionDropModules.clear();
  KelbrinActionMatchedRules.clear();
  KelbrinActionDetails.clear();
  MetaDataMap.Clear();
  MetaDataOnly = false;
  APIID = 0;
  ErrorFlags.clear();
  Proto = {};
  Keep.reset();
}

std::string PMatchedRulesType::ToJson() const {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  if (!Rule.empty()) w.Member("Rule", Rule);
  if (PolicyRuleId) w.Member("PolicyRuleId", PolicyRuleId);
  if (!Action.empty()) w.Member("Action", Action);
  if (!Details.empty()) w.Member("Details", Details);
  if (!SubCategory.empty()) w.Member("SubCategory", SubCategory);
  if (!Data.empty()) w.Member("Data", Data);
  w.EndObject();
  return out;
}

void PMsgHeader::AppendJson(std::string& out) const {
  JsonWriter w(out);
  w.BeginObject();
  if (!Version.empty()) w.Member("Version", Version);
  if (!MessageTime.empty()) w.Member("MessageTime", MessageTime);
  if (!TenantId.empty()) w.Member("TenantId", TenantId);
  if (Sequence) w.Member("Sequence", Sequence);
  if (!InternalKRNID.empty()) w.Member("InternalKRNID", InternalKRNID);
  w.Member("PolicyVersion", PolicyVersion);
  w.EndObject();
}

std::string BatchedPEncodedNormalizedMsgInfo::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

void BatchedPEncodedNormalizedMsgInfo::AppendJson(std::string& out) const {
  size_t guess = 256;
  for (const auto& r : Batch) guess += 2048 + (r->HTTPReqBody ? r->HTTPReqBody->size() * 4 / 3 : 0) +
                                       (r->HTTPRespBody ? r->HTTPRespBody->size() * 4 / 3 : 0);
  out.reserve(out.size() + guess);
  out.push_back('{');
  bool first = true;
  if (MsgHeader) {
    out.append("\"MsgHeader\":");
    MsgHeader->AppendJson(out);
    first = false;
  }
  if (!Batch.empty()) {
    if (!first) out.push_back(',');
    out.append("\"Batch\":[");
    for (size_t i = 0; i < Batch.size(); ++i) {
      if (i) out.push_back(',');
      Batch[i]->AppendJson(out);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

BatchText::BatchText() : text_(kHeaderRoom, ' ') {}

void BatchText::Add(std::string_view record_json) {
  if (count_++) text_.push_back(',');
  starts_.push_back(text_.size() - records_at_);
  text_.append(record_json);
}

std::string_view BatchText::Record(size_t i) const {
  const size_t begin = records_at_ + starts_[i];
  const size_t end = i + 1 < count_ ? records_at_ + starts_[i + 1] - 1 : text_.size() - (finished_ ? 2 : 0);
  return std::string_view(text_).substr(begin, end - begin);
}

std::string_view BatchText::Finish(const PMsgHeader& header) {
  std::string front = "{\"MsgHeader\":";
  header.AppendJson(front);
  front.append(",\"Batch\":[");
  size_t start = 0;
  if (front.size() <= kHeaderRoom) {
    start = kHeaderRoom - front.size();
    text_.replace(start, front.size(), front);
  } else {
    text_.replace(0, kHeaderRoom, front);
    records_at_ = front.size();
  }
  text_.append("]}");
  finished_ = true;
  return std::string_view(text_).substr(start);
}

void BatchText::Clear() {
  text_.assign(kHeaderRoom, ' ');  // keeps its capacity
  count_ = 0;
  starts_.clear();
  records_at_ = kHeaderRoom;
  finished_ = false;
}

}  // namespace dorrik
