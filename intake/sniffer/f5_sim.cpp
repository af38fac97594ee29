#include "intake/sniffer/f5_sim.h"

#include <chrono>

#include <boost/json/parse.hpp>

#include "core/json/base64.h"
#include "core/json/writer.h"
#include "core/log/log.h"

namespace dorrik {
namespace json = boost::json;
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Text entries as they are, list entries as their first text; others skipped.
f5Log::_f5HTTPHeaders TextHeaders(const json::object& headers) {
  f5Log::_f5HTTPHeaders out;
  for (const auto& kv : headers) {
    const auto& v = kv.value();
    if (v.is_string()) {
      out[std::string(kv.key())] = std::string(v.get_string());
    } else if (v.is_array() && !v.get_array().empty() && v.get_array()[0].is_string()) {
      out[std::string(kv.key())] = std::string(v.get_array()[0].get_string());
    }
  }
  return out;
}

void WriteHeaders(JsonWriter& w, const f5Log::_f5HTTPHeaders& h) {
  w.BeginObject();
  for (const auto& [k, v] : h) w.Member(k, v);
  w.EndObject();
}

}  // namespace

std::string F5BodyFromBody64(const std::string& body64, const std::string& fallback, const char* what) {
  json::error_code ec;
  json::value v = json::parse(body64, ec);
  if (ec || !v.is_string()) {
    LTrace(nullptr, "Error unmarshaling raw message: ",
           body64.empty() ? "the message is empty"
           : ec           ? ec.message()
                          : "the message is not a JSON string");
    return fallback;
  }
  std::string_view text = v.get_string();
  std::string decoded;
  std::string err;
  if (!DecodeBase64Bounded(text, text.size(), decoded, &err)) {
    LTrace(nullptr, "Error decoding base64: ", err);
    return fallback;
  }
  if (decoded.empty()) return fallback;
  if (decoded.size() >= 2 && static_cast<unsigned char>(decoded[0]) == 0x1F &&
      static_cast<unsigned char>(decoded[1]) == 0x8B) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(decoded.size() * 6);
    for (unsigned char c : decoded) {
      escaped += "\\u00";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
    LTrace(nullptr, "escaped ", what, " string: ", escaped);
    return escaped;
  }
  return decoded;
}

f5Log TestEncodeMergedLogToF5Format(const kong_log& log, const std::string& source_key) {
  f5Log f;
  f.HTTP.Request.Timestamp = NowMs();
  f.HTTP.Response.Timestamp = NowMs() + 5;
  f.Source.Key = source_key;
  f.HTTP.Request.Method = log.Request.Method;
  f.HTTP.Request.URL = log.Request.Uri;
  f.HTTP.Response.StatusCode = log.Response.Status;
  f.HTTP.Request.Headers = TextHeaders(log.Request.Headers);
  f.HTTP.Request.Body = F5BodyFromBody64(log.Request.Body64, log.Request.Body, "req");
  f.HTTP.Response.Headers = TextHeaders(log.Response.Headers);
  f.HTTP.Response.Body = F5BodyFromBody64(log.Response.Body64, log.Response.Body, "resp");
  LTrace(nullptr, "Simulated f5 log: ", EncodeF5Log(f));
  return f;
}

std::string EncodeF5Log(const f5Log& f) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("source");
  w.BeginObject();
  w.Member("type", f.Source.Type);
  w.Member("index", f.Source.Index);
  w.Member("key", f.Source.Key);
  w.EndObject();
  w.Key("ip");
  w.BeginObject();
  w.Member("v", f.IP.Version);
  w.Member("src", f.IP.Source);
  w.Member("dst", f.IP.Dest);
  w.EndObject();
  w.Key("tcp");
  w.BeginObject();
  w.Member("src", f.TCP.Source);
  w.Member("dst", f.TCP.Dest);
  w.EndObject();
  w.Key("http");
  w.BeginObject();
  w.Member("v", f.HTTP.Version);
  w.Key("request");
  w.BeginObject();
  w.Member("ts", f.HTTP.Request.Timestamp);
  w.Member("method", f.HTTP.Request.Method);
  w.Member("url", f.HTTP.Request.URL);
  w.Key("headers");
  WriteHeaders(w, f.HTTP.Request.Headers);
  w.Member("body", f.HTTP.Request.Body);
  w.EndObject();
  w.Key("response");
  w.BeginObject();
  w.Member("ts", f.HTTP.Response.Timestamp);
  w.Key("headers");
  WriteHeaders(w, f.HTTP.Response.Headers);
  w.Member("body", f.HTTP.Response.Body);
  w.Member("status", f.HTTP.Response.StatusCode);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace dorrik
