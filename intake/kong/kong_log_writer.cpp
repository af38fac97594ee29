/*
 * Turns parsed Kong logs back into JSON text at the end of a string. One writer class walks a log
 * in a fixed order, and the list form only puts array brackets around the same walk. Small helpers
 * write a key and then exactly one value, so a member that is empty still needs an explicit null
 * to keep the output well formed.
 */
#include "intake/kong/kong_log_writer.h"

#include <algorithm>

#include "core/json/writer.h"
#include "record/body/json_body.h"

namespace dorrik {
namespace json = boost::json;
namespace {

// Holds one JSON writer and one scratch buffer for as many logs as the caller passes to Log, so a
// batch shares both.
class KongWriter {
 public:
  explicit KongWriter(std::string& out) : w_(out) {}

  void Log(const kong_log& log) {
    w_.BeginObject();
    w_.Key("Latencies");
    w_.BeginObject();
    w_.Member("Request", log.Latencies.Request);
    Any("Kong", log.Latencies.Kong);
    Any("Proxy", log.Latencies.Proxy);
    w_.EndObject();

    const auto& s = log.Service;
    w_.Key("Service");
    w_.BeginObject();
    Any("Host", s.Host);
    Any("Created_at", s.Created_at);
    Any("Connect+timeout", s.Connect_timeout);
    Any("Id", s.Id);
    Any("Path", s.Path);
    w_.Member("Protocol", s.Protocol);
    Any("Name", s.Name);
    Any("Read_timeout", s.Read_timeout);
    Any("Port", s.Port);
    Any("Updated_at", s.Updated_at);
    Any("Ws_id", s.Ws_id);
    Any("Retries", s.Retries);
    Any("Write_timeout", s.Write_timeout);
    w_.EndObject();

    const auto& rq = log.Request;
    w_.Key("Request");
    w_.BeginObject();
    Any("Querystring", rq.Querystring);
    Any("Size", rq.Size);
    w_.Member("Uri", rq.Uri);
    Any("Url", rq.Url);
    Headers("Headers", rq.Headers);
    w_.Member("Method", rq.Method);
    w_.Member("Scheme", rq.Scheme);
    Any("Tls", rq.Tls);
    Raw("Body", rq.Body);
    Raw("Body64", rq.Body64);
    Texts("ErrFlags", rq.ErrFlags);
    w_.EndObject();

    w_.Member("Client_ip", log.Client_ip);
    Any("Tries", log.Tries);
    Any("Upstream_uri", log.Upstream_uri);
    w_.Member("Upstream_port", log.Upstream_port);

    const auto& rs = log.Response;
    w_.Key("Response");
    w_.BeginObject();
    Headers("Headers", rs.Headers);
    w_.Member("Status", rs.Status);
    Any("Size", rs.Size);
    Raw("Body", rs.Body);
    Raw("Body64", rs.Body64);
    Texts("ErrFlags", rs.ErrFlags);
    w_.EndObject();

    Any("Route", log.Route);
    Any("Authenticated_entity", log.Authenticated_entity);
    Any("Workspaces", log.Workspaces);
    Any("Consumers", log.Consumers);
    w_.Member("Started_at", log.Started_at);
    w_.Key("FlowEvents");
    if (log.FlowEvents.empty()) {
      w_.Null();
    } else {
      w_.BeginArray();
      for (uint64_t e : log.FlowEvents) w_.Uint(e);
      w_.EndArray();
    }
    w_.EndObject();
  }

  // Lets EncodeKongLogList open and close the array around its Log calls on the same writer.
  JsonWriter& writer() { return w_; }

 private:
  void Any(std::string_view key, const json::value& v) {
    w_.Key(key);
    if (v.is_null()) {
      w_.Null();
      return;
    }
    // The buffer is emptied but kept between values, so later values can reuse its storage. It
    // must be cleared first, because AppendSortedJson adds to the end.
    scratch_.clear();
    AppendSortedJson(scratch_, v);
    w_.Raw(scratch_);
  }
  void Headers(std::string_view key, const json::object& h) {
    w_.Key(key);
    if (h.empty()) {
      w_.Null();
      return;
    }
    // Sorts pointers to the members, which leaves the log untouched and copies no header values.
    // The order is by bytes, so "Zone" comes before "accept".
    std::vector<const json::key_value_pair*> members;
    members.reserve(h.size());
    for (const auto& kv : h) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    w_.BeginObject();
    for (const auto* kv : members) Any(kv->key(), kv->value());
    w_.EndObject();
  }
  void Raw(std::string_view key, const std::string& raw) {
    w_.Key(key);
    // An empty text has to become null, since writing nothing would leave the key without a value.
    // The body "hi" with its quotes is written unchanged, while a bare hi is not JSON and gives
    // null.
    if (raw.empty() || !IsValidJson(raw)) {
      w_.Null();
    } else {
      w_.Raw(raw);
    }
  }
  void Texts(std::string_view key, const std::vector<std::string>& list) {
    w_.Key(key);
    if (list.empty()) {
      w_.Null();
      return;
    }
    w_.BeginArray();
    for (const auto& t : list) w_.String(t);
    w_.EndArray();
  }

  JsonWriter w_;
  std::string scratch_;
};

}  // namespace

void AppendKongLogJson(std::string& out, const kong_log& log) { KongWriter(out).Log(log); }

std::string EncodeKongLogList(const std::vector<kong_log>& logs) {
  // Sized once for the bodies and a fixed allowance for the rest of each
  // log, so a batch of large bodies is not copied again at every doubling.
  constexpr size_t kPerLog = 1024;
  // Starts at 2 for the brackets. Two logs whose URIs and bodies total 5000 bytes reserve 2 + 2 *
  // 1024 + 5000 = 7050. This is only an estimate: headers are not measured, and the string still
  // grows if they need more room.
  size_t size = 2;
  for (const auto& log : logs)
    size += kPerLog + log.Request.Uri.size() + log.Request.Body.size() + log.Request.Body64.size() +
            log.Response.Body.size() + log.Response.Body64.size();
  std::string out;
  out.reserve(size);
  KongWriter k(out);
  k.writer().BeginArray();
  for (const auto& log : logs) k.Log(log);
  k.writer().EndArray();
  return out;
}

}  // namespace dorrik
