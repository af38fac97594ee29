#include "intake/kong/kong_log.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include "core/guard/debug_samples.h"
#include "core/log/log.h"
#include "core/log/summed_log_line.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace json = boost::json;
namespace {

// Every member name is tried against a chain of literals, so the length
// test is inline against a constant and only a name of the right length is
// compared.
template <size_t N>
inline bool KeyIs(std::string_view key, const char (&want)[N]) {
  if (key.size() != N - 1) return false;
  for (size_t i = 0; i < N - 1; ++i) {
    char a = key[i], b = want[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

struct TypeError {
  std::string what;
};

[[noreturn]] void Fail(std::string_view field, std::string_view what) {
  throw TypeError{std::string(field) + " is not " + std::string(what)};
}

template <class T>
std::string WholeNumberIn() {
  return "a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

void Text(const json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Fail(field, "a string");
  out = std::string(v.get_string());
}

template <class T>
void Integer(const json::value& v, std::string_view field, T& out) {
  if (v.is_null()) return;
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if constexpr (std::is_unsigned_v<T>) {
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) Fail(field, WholeNumberIn<T>());
    } else {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) Fail(field, WholeNumberIn<T>());
    }
    out = static_cast<T>(x);
    return;
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) Fail(field, WholeNumberIn<T>());
    out = static_cast<T>(x);
    return;
  }
  Fail(field, WholeNumberIn<T>());
}

void TextList(const json::value& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return;
  if (!v.is_array()) Fail(field, "a list of strings");
  out.clear();
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) Fail(field, "a string");
    out.emplace_back(e.get_string());
  }
}

// The storage of a parsed log's header objects: one block, allocated with
// the first of them, that the request's and the response's headers share,
// instead of an allocation for every name, long value and table. Nothing is
// freed before the last object using it is gone.
class HeaderStorage final : public json::memory_resource {
 public:
  HeaderStorage() : arena_(block_, sizeof block_) {}

 private:
  void* do_allocate(size_t n, size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  // Room for about a dozen typical headers; more spill into blocks of the
  // arena's own. Sized so that the whole resource stays a small block for
  // the allocator (its per-thread cache takes up to about 1 KiB).
  alignas(std::max_align_t) unsigned char block_[768];
  json::monotonic_resource arena_;
};
static_assert(sizeof(HeaderStorage) <= 960, "the header storage should stay within the allocator's thread cache");

// The members' storage of the log being read: made when the first header
// object is.
struct ParseStorage {
  std::optional<json::storage_ptr> headers;
};

// The object is built in the log's header storage: assigning it would copy
// it into the member's own (default) storage.
void Headers(const json::value& v, std::string_view field, json::object& out, ParseStorage& st) {
  if (v.is_null()) return;
  if (!v.is_object()) Fail(field, "an object");
  if (!st.headers) st.headers = json::make_shared_resource<HeaderStorage>();
  json::object copy(v.get_object(), *st.headers);
  std::destroy_at(&out);
  std::construct_at(&out, std::move(copy));  // a move keeps the storage
}

// The raw JSON bytes of the members named by `path`, found by scanning the
// text itself, since the document model keeps no source text.
class RawScanner {
 public:
  explicit RawScanner(std::string_view s) : s_(s) {}
  size_t Ws(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }
  // Just past the closing quote of the string whose text starts at i. The
  // quotes are found with memchr (bodies are most of the bytes); a quote
  // after an odd run of backslashes is escaped and the search goes on.
  size_t StringEnd(size_t i) const {
    const char* base = s_.data();
    while (i < s_.size()) {
      const void* q = std::memchr(base + i, '"', s_.size() - i);
      if (!q) return s_.size() + 1;
      size_t at = static_cast<const char*>(q) - base;
      size_t slashes = 0;
      while (at - slashes > i && base[at - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return at + 1;
      i = at + 1;
    }
    return s_.size() + 1;
  }
  // End of the value starting at i (the text is known to be valid JSON).
  size_t Skip(size_t i) const {
    i = Ws(i);
    if (i >= s_.size()) return i;
    char c = s_[i];
    if (c == '"') return StringEnd(i + 1);
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i < s_.size()) {
        char d = s_[i];
        if (d == '"') {
          i = Skip(i);
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) return i + 1;
        }
        ++i;
      }
      return i;
    }
    while (i < s_.size() && s_[i] != ',' && s_[i] != '}' && s_[i] != ']' && s_[i] != ' ' && s_[i] != '\n' &&
           s_[i] != '\r' && s_[i] != '\t')
      ++i;
    return i;
  }
  // Calls fn(key, value_begin) for every member of the object at i; fn
  // answers the end of that value (Skip's answer, or its own walk's), so a
  // member that is looked into is walked once. The key view lasts for the
  // call. Answers the end of the object, like Skip.
  template <class Fn>
  size_t Members(size_t i, Fn&& fn) const {
    i = Ws(i);
    if (i >= s_.size() || s_[i] != '{') return Skip(i);
    i = Ws(i + 1);
    std::string decoded;
    while (i < s_.size() && s_[i] == '"') {
      size_t kend = Skip(i);
      // A key without escapes is its own text; only one with escapes is
      // decoded (as the document model read it).
      std::string_view key;
      if (kend <= s_.size() && kend >= i + 2 && s_.substr(i + 1, kend - i - 2).find('\\') == std::string_view::npos) {
        key = s_.substr(i + 1, kend - i - 2);
      } else {
        decoded.clear();
        boost::system::error_code ec;
        auto kv = json::parse(s_.substr(i, kend - i), ec);
        if (!ec && kv.is_string()) decoded = std::string(kv.get_string());
        key = decoded;
      }
      i = Ws(kend);
      if (i < s_.size() && s_[i] == ':') ++i;
      size_t vb = Ws(i);
      size_t ve = fn(key, vb);
      i = Ws(ve);
      if (i < s_.size() && s_[i] == ',') i = Ws(i + 1);
    }
    return i < s_.size() && s_[i] == '}' ? i + 1 : i;
  }
  // Calls fn(begin) for every element of the array at i; fn answers the
  // element's end.
  template <class Fn>
  void Elements(size_t i, Fn&& fn) const {
    i = Ws(i);
    if (i >= s_.size() || s_[i] != '[') return;
    i = Ws(i + 1);
    while (i < s_.size() && s_[i] != ']') {
      size_t e = fn(i);
      i = Ws(e);
      if (i < s_.size() && s_[i] == ',') i = Ws(i + 1);
    }
  }
  std::string_view Text(size_t b, size_t e) const { return s_.substr(b, e - b); }

 private:
  std::string_view s_;
};

// Answers the end of the log at `at`.
size_t FillRawBodies(const RawScanner& sc, size_t at, kong_log& out) {
  return sc.Members(at, [&](std::string_view key, size_t vb) {
    bool req = KeyIs(key, "Request");
    bool resp = KeyIs(key, "Response");
    if (!req && !resp) return sc.Skip(vb);
    return sc.Members(vb, [&](std::string_view k, size_t b) {
      size_t e = sc.Skip(b);
      std::string* dest = nullptr;
      if (KeyIs(k, "Body")) dest = req ? &out.Request.Body : &out.Response.Body;
      else if (KeyIs(k, "Body64")) dest = req ? &out.Request.Body64 : &out.Response.Body64;
      if (!dest) return e;
      std::string_view raw = sc.Text(b, e);
      if (raw == "null") dest->clear();
      else dest->assign(raw);
      return e;
    });
  });
}

void FromValue(const json::value& v, kong_log& k, ParseStorage& st) {
  if (v.is_null()) return;
  if (!v.is_object()) Fail("kong_log", "an object");
  for (const auto& m : v.get_object()) {
    std::string_view key = m.key();
    const json::value& x = m.value();
    if (KeyIs(key, "Latencies")) {
      if (x.is_null()) continue;
      if (!x.is_object()) Fail("kong_log.Latencies", "an object");
      for (const auto& l : x.get_object()) {
        if (KeyIs(l.key(), "Request")) Integer(l.value(), "kong_log.Latencies.Request", k.Latencies.Request);
        else if (KeyIs(l.key(), "Kong")) k.Latencies.Kong = l.value();
        else if (KeyIs(l.key(), "Proxy")) k.Latencies.Proxy = l.value();
      }
    } else if (KeyIs(key, "Service")) {
      if (x.is_null()) continue;
      if (!x.is_object()) Fail("kong_log.Service", "an object");
      auto& s = k.Service;
      for (const auto& f : x.get_object()) {
        std::string_view n = f.key();
        const json::value& y = f.value();
        if (KeyIs(n, "Protocol")) Text(y, "kong_log.Service.Protocol", s.Protocol);
        else if (KeyIs(n, "Host")) s.Host = y;
        else if (KeyIs(n, "Created_at")) s.Created_at = y;
        else if (KeyIs(n, "Connect+timeout")) s.Connect_timeout = y;
        else if (KeyIs(n, "Id")) s.Id = y;
        else if (KeyIs(n, "Path")) s.Path = y;
        else if (KeyIs(n, "Name")) s.Name = y;
        else if (KeyIs(n, "Read_timeout")) s.Read_timeout = y;
        else if (KeyIs(n, "Port")) s.Port = y;
        else if (KeyIs(n, "Updated_at")) s.Updated_at = y;
        else if (KeyIs(n, "Ws_id")) s.Ws_id = y;
        else if (KeyIs(n, "Retries")) s.Retries = y;
        else if (KeyIs(n, "Write_timeout")) s.Write_timeout = y;
      }
    } else if (KeyIs(key, "Request")) {
      if (x.is_null()) continue;
      if (!x.is_object()) Fail("kong_log.Request", "an object");
      auto& r = k.Request;
      for (const auto& f : x.get_object()) {
        std::string_view n = f.key();
        const json::value& y = f.value();
        if (KeyIs(n, "Uri")) Text(y, "kong_log.Request.Uri", r.Uri);
        else if (KeyIs(n, "Method")) Text(y, "kong_log.Request.Method", r.Method);
        else if (KeyIs(n, "Scheme")) Text(y, "kong_log.Request.Scheme", r.Scheme);
        else if (KeyIs(n, "Headers")) Headers(y, "kong_log.Request.Headers", r.Headers, st);
        else if (KeyIs(n, "ErrFlags")) TextList(y, "kong_log.Request.ErrFlags", r.ErrFlags);
        else if (KeyIs(n, "Querystring")) r.Querystring = y;
        else if (KeyIs(n, "Size")) r.Size = y;
        else if (KeyIs(n, "Url")) r.Url = y;
        else if (KeyIs(n, "Tls")) r.Tls = y;
      }
    } else if (KeyIs(key, "Response")) {
      if (x.is_null()) continue;
      if (!x.is_object()) Fail("kong_log.Response", "an object");
      auto& r = k.Response;
      for (const auto& f : x.get_object()) {
        std::string_view n = f.key();
        const json::value& y = f.value();
        if (KeyIs(n, "Status")) Integer(y, "kong_log.Response.Status", r.Status);
        else if (KeyIs(n, "Headers")) Headers(y, "kong_log.Response.Headers", r.Headers, st);
        else if (KeyIs(n, "ErrFlags")) TextList(y, "kong_log.Response.ErrFlags", r.ErrFlags);
        else if (KeyIs(n, "Size")) r.Size = y;
      }
    } else if (KeyIs(key, "Client_ip")) {
      Text(x, "kong_log.Client_ip", k.Client_ip);
    } else if (KeyIs(key, "Tries")) {
      k.Tries = x;
    } else if (KeyIs(key, "Upstream_uri")) {
      k.Upstream_uri = x;
    } else if (KeyIs(key, "Upstream_port")) {
      Integer(x, "kong_log.Upstream_port", k.Upstream_port);
    } else if (KeyIs(key, "Route")) {
      k.Route = x;
    } else if (KeyIs(key, "Authenticated_entity")) {
      k.Authenticated_entity = x;
    } else if (KeyIs(key, "Workspaces")) {
      k.Workspaces = x;
    } else if (KeyIs(key, "Consumers")) {
      k.Consumers = x;
    } else if (KeyIs(key, "Started_at")) {
      Integer(x, "kong_log.Started_at", k.Started_at);
    } else if (KeyIs(key, "FlowEvents")) {
      if (x.is_null()) continue;
      if (!x.is_array()) Fail("kong_log.FlowEvents", "a list");
      k.FlowEvents.clear();
      for (const auto& e : x.get_array()) {
        uint64_t n = 0;
        Integer(e, "kong_log.FlowEvents", n);
        k.FlowEvents.push_back(n);
      }
    }
  }
}

// The parsed tree lives only while a log is read from it, so it is built in
// a monotonic arena: one block per thread, reused for every log, instead of
// an allocation for every string and container of it. A log larger than the
// block spills into blocks of the arena's own, freed with it.
class ParseArena {
 public:
  ParseArena() : owner_(!t_in_use) {
    if (owner_) resource_.emplace(Block(), kBlockSize);
    else resource_.emplace();
    t_in_use = true;
  }
  ~ParseArena() {
    if (owner_) t_in_use = false;
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  json::storage_ptr Storage() { return json::storage_ptr(&*resource_); }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static unsigned char* Block() {
    thread_local auto block = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
    return block.get();
  }
  // A parse begun while another holds the thread's block gets none.
  static thread_local bool t_in_use;
  const bool owner_;
  std::optional<json::monotonic_resource> resource_;
};
thread_local bool ParseArena::t_in_use = false;

// `arena` must outlive the returned value.
std::optional<json::value> ParseJson(std::string_view body, std::string* error, ParseArena& arena) {
  boost::system::error_code ec;
  json::parse_options opt;
  opt.max_depth = 64;
  auto v = json::parse(body, ec, arena.Storage(), opt);
  if (ec) {
    *error = body.empty() ? "the body is empty" : "the body is not valid JSON: " + ec.message();
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::string CleanJSONLog(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 16);
  for (char c : body) {
    if (c == '\n') out.append("\\n");
    else if (c == '\r') out.append("\\r");
    else out.push_back(c);
  }
  return out;
}

std::optional<std::string> ParseKongLog(std::string_view body, kong_log& out) {
  std::string err;
  ParseArena arena;
  auto v = ParseJson(body, &err, arena);
  if (!v) return err;
  try {
    kong_log k;
    ParseStorage st;
    FromValue(*v, k, st);
    if (v->is_object()) FillRawBodies(RawScanner(body), 0, k);
    // Moved in by construction: an assignment would copy the header objects
    // out of their storage.
    std::destroy_at(&out);
    std::construct_at(&out, std::move(k));
  } catch (const TypeError& e) {
    return e.what;
  }
  return std::nullopt;
}

std::optional<std::string> ParseKongLogList(std::string_view body, std::vector<kong_log>& out) {
  std::string err;
  ParseArena arena;
  auto v = ParseJson(body, &err, arena);
  if (!v) return err;
  if (v->is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v->is_array()) return std::string("the body is not a list of kong logs");
  try {
    std::vector<kong_log> list(v->get_array().size());
    for (size_t i = 0; i < list.size(); ++i) {
      ParseStorage st;  // one per log, which may outlive the others
      FromValue(v->get_array()[i], list[i], st);
    }
    RawScanner sc(body);
    size_t i = 0;
    sc.Elements(0, [&](size_t at) {
      size_t end = i < list.size() ? FillRawBodies(sc, at, list[i]) : sc.Skip(at);
      ++i;
      return end;
    });
    out = std::move(list);
  } catch (const TypeError& e) {
    return e.what;
  }
  return std::nullopt;
}

bool ParseKongLogsAt(KongParseSite site, std::string_view body, std::vector<kong_log>& out, std::string* error) {
  bool list = site == KongParseSite::WorkerList || site == KongParseSite::ClientIpList;
  auto attempt = [&](std::string_view b) -> std::optional<std::string> {
    if (list) return ParseKongLogList(b, out);
    out.resize(1);
    return ParseKongLog(b, out[0]);
  };
  auto err = attempt(body);
  if (!err) return true;
  // Posts come from outside, as many as a client likes: the lines are
  // summed, one a second for each text.
  static log::SummedLogLine initial_list(log::Level::Error,
                                         "Initial unmarshal failed, attempting cleanup of newlines, err:");
  static log::SummedLogLine initial(log::Level::Error, "Initial unmarshal failed, attempting cleanup of newlines err:");
  static log::SummedLogLine initial_ip(log::Level::Error,
                                       "Initial unmarshal failed, attempting cleanup of newlines err: ");
  static log::SummedLogLine authz(log::Level::Error, "Unmarshall err for kong authz req err:");
  static log::SummedLogLine array(log::Level::Error, "Unmarshall err for kong ACL array req err:");
  static log::SummedLogLine single(log::Level::Error, "Error decoding kong log JSON, err:");
  Inc(TrafficStats.KongInitialUnmarshalError);
  switch (site) {
    case KongParseSite::WorkerList:
      initial_list.Note(*err);
      break;
    case KongParseSite::WorkerSingle:
    case KongParseSite::ClientIpList:
      initial.Note(*err);
      break;
    case KongParseSite::ClientIpSingle:
      initial_ip.Note(*err);
      break;
    case KongParseSite::InlineAuthz:
      break;
  }
  std::string cleaned = CleanJSONLog(body);
  err = attempt(cleaned);
  if (!err) return true;
  out.clear();
  if (error) *error = *err;
  if (site == KongParseSite::InlineAuthz) {
    authz.Note(*err);
    Inc(TrafficStats.KongLogMessagesErrorUM);
    if (error) *error = "unmarshall failure";
    return false;
  }
  if (site == KongParseSite::WorkerList) {
    array.Note(*err);
    Inc(TrafficStats.KongLogMessagesErrorArrUM);
  } else {
    single.Note(*err);
    Inc(TrafficStats.KongLogMessagesErrorUM);
  }
  guard::AddDebugSample("log_body_unmarshal_error", body);
  return false;
}

namespace {

template <class List>
void AppendTexts(const json::value& v, List& out) {
  if (v.is_string()) {
    out.emplace_back(v.get_string());
  } else if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  }
}

}  // namespace

void AppendHeaderTexts(const json::value& v, std::vector<std::string>& out) { AppendTexts(v, out); }
void AppendHeaderTexts(const json::value& v, ValueList& out) { AppendTexts(v, out); }

}  // namespace dorrik
