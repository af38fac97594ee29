/*
 * Turns an audit Log into the bytes a writer stores or sends, in three layouts: full JSON, a
 * second JSON shape with other key names, and plain text in sections. Both JSON formatters drive a
 * JSONWriter, which appends to one string and passes keys and string values through Quote. They
 * must call it in document order, because it does not check nesting. The native formatter walks
 * the log's part list and writes a section per entry. The formatter classes hold no data, so the
 * accessors at the end each hand out one shared instance. None of the three sets the error
 * argument of Format.
 */
#include <cstdio>

#include "brackwin/internal/auditlog/auditlog.h"
#include "brackwin/internal/brackwinwaf/waf.h"

namespace brackwin::auditlog {
namespace {

// JSON text with <, >, & and U+2028/U+2029 escaped and invalid UTF-8
// replaced by U+FFFD.
void Quote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: C2 to DF start two bytes, E0 to EF three and F0 to
    // F4 four. Continuation bytes 80 to BF get 0, and so do C0 and C1, which could only begin an
    // overlong form of an ASCII character.
    size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // This bounds test must come before the loop below, which reads up to s[i + len - 1] with no
    // check of its own.
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (ok) {
      // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For C3
      // A9: C3 & 1F is 3, and (3 << 6) | 29 hex is E9 hex, which is U+00E9.
      cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < len && ok; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        ok = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Refuses values that fit a shorter form, surrogates and values past the Unicode range. E0
      // 80 AF decodes to 2F and fails the 0x800 test; F4 90 80 80 decodes to 0x110000 and fails
      // the upper limit.
      ok = ok && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    }
    if (!ok) {
      // Only the lead byte is consumed, so the bytes after it are examined afresh. C3 followed by
      // "(" gives one replacement and a plain "(", while a string cut off after E2 82 gives two
      // replacements.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // JSON allows both characters raw, but older JavaScript ends a line at them, which would break
    // a string literal.
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
}

// Appends JSON to out and places the commas by itself. The one piece of state is fresh_, true when
// the next item needs no comma before it: at the start, just after an opening bracket and just
// after a key. Open('{'), Int("a", 1), Int("b", 2), Close('}') gives {"a":1,"b":2}.
class JSONWriter {
 public:
  std::string out;
  void Key(std::string_view k) {
    Sep();
    Quote(out, k);
    out += ':';
    // The value that follows may itself call Sep, through Open, and must not put a comma after the
    // colon.
    fresh_ = true;
  }
  // The comma operators fix the order: key, value, then the flag. Clearing fresh_ last makes the
  // next sibling start with a comma.
  void Str(std::string_view k, std::string_view v) { Key(k), Quote(out, v), fresh_ = false; }
  void Int(std::string_view k, int64_t v) { Key(k), out += std::to_string(v), fresh_ = false; }
  void Bool(std::string_view k, bool v) { Key(k), out += v ? "true" : "false", fresh_ = false; }
  void Null(std::string_view k) { Key(k), out += "null", fresh_ = false; }
  void Open(char c) {
    Sep();
    out += c;
    fresh_ = true;
  }
  // The closed container counts as a finished item of its parent, so the flag is cleared even when
  // the container was empty.
  void Close(char c) {
    out += c;
    fresh_ = false;
  }
  void Value(std::string_view v) {
    Sep();
    Quote(out, v);
    fresh_ = false;
  }
  // A null pointer writes null and an empty vector writes []. Callers that want an empty list
  // shown as null pass nullptr themselves.
  void Strings(std::string_view k, const std::vector<std::string>* v) {
    if (v == nullptr) return Null(k);
    Key(k);
    Open('[');
    for (const auto& s : *v) Value(s);
    Close(']');
  }
  // An unset optional becomes null, while a set but empty map becomes {}. Each header name maps to
  // an array, so repeated headers keep all their values.
  void HeaderMap(std::string_view k, const std::optional<Headers>& h) {
    if (!h) return Null(k);
    Key(k);
    Open('{');
    for (const auto& [name, values] : *h) Strings(name, &values);
    Close('}');
  }

 private:
  void Sep() {
    if (!fresh_) out += ',';
    fresh_ = false;
  }
  bool fresh_ = true;
};

// Writes the layout that Log::UnmarshalJSON reads back, so a key renamed here must be renamed
// there too. The request, response, producer and messages keys are left out when the log has none.
class JSONFormat final : public Formatter {
 public:
  std::string Format(const Log& log, std::string*) const override {
    JSONWriter w;
    w.Open('{');
    const auto& t = log.Transaction_;
    w.Key("transaction");
    w.Open('{');
    w.Str("timestamp", t.Timestamp);
    w.Int("unix_timestamp", t.UnixTimestamp);
    w.Str("id", t.ID);
    w.Str("client_ip", t.ClientIP);
    w.Int("client_port", t.ClientPort);
    w.Str("host_ip", t.HostIP);
    w.Int("host_port", t.HostPort);
    w.Str("server_id", t.ServerID);
    if (const auto& r = t.Request_) {
      w.Key("request");
      w.Open('{');
      w.Str("method", r->Method);
      w.Str("protocol", r->Protocol);
      w.Str("uri", r->URI);
      w.Str("http_version", r->HTTPVersion);
      w.HeaderMap("headers", r->Headers_);
      w.Str("body", r->Body);
      // An unset file list is written as null and a set but empty one as [], so a reader can tell
      // them apart.
      if (!r->Files) {
        w.Null("files");
      } else {
        w.Key("files");
        w.Open('[');
        for (const auto& f : *r->Files) {
          w.Open('{');
          w.Str("name", f.Name);
          w.Int("size", f.Size);
          w.Str("mime", f.Mime);
          w.Close('}');
        }
        w.Close(']');
      }
      w.Close('}');
    }
    if (const auto& r = t.Response_) {
      w.Key("response");
      w.Open('{');
      w.Str("protocol", r->Protocol);
      w.Int("status", r->Status);
      w.HeaderMap("headers", r->Headers_);
      w.Str("body", r->Body);
      w.Close('}');
    }
    if (const auto& p = t.Producer_) {
      w.Key("producer");
      w.Open('{');
      w.Str("connector", p->Connector);
      w.Str("version", p->Version);
      w.Str("server", p->Server);
      w.Str("rule_engine", p->RuleEngine);
      w.Str("stopwatch", p->Stopwatch);
      // An empty list goes out as null, and the reader turns null back into an empty list.
      w.Strings("rulesets", p->Rulesets.empty() ? nullptr : &p->Rulesets);
      w.Close('}');
    }
    w.Close('}');
    if (!log.Messages.empty()) {
      w.Key("messages");
      w.Open('[');
      for (const auto& m : log.Messages) {
        w.Open('{');
        w.Str("actionset", m.Actionset);
        w.Str("message", m.Message_);
        w.Key("data");
        w.Open('{');
        const auto& d = m.Data;
        w.Str("file", d.File);
        w.Int("line", d.Line);
        w.Int("id", d.ID);
        w.Str("rev", d.Rev);
        w.Str("msg", d.Msg);
        w.Str("data", d.Data);
        w.Int("severity", d.Severity);
        w.Str("ver", d.Ver);
        w.Int("maturity", d.Maturity);
        w.Int("accuracy", d.Accuracy);
        w.Strings("tags", d.Tags.empty() ? nullptr : &d.Tags);
        w.Str("raw", d.Raw);
        w.Close('}');
        w.Close('}');
      }
      w.Close(']');
    }
    w.Close('}');
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // text would be copied.
    return std::move(w.out);
  }
  std::string MIME() const override { return "application/json; charset=utf-8"; }
};

// Puts a comma and a space between values: {"a", "b"} gives "a, b", and an empty vector gives an
// empty string.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// Flattens the log into fewer fields: each header becomes one joined string, and a message keeps
// only its text, without the data block.
class LegacyJSONFormat final : public Formatter {
 public:
  std::string Format(const Log& log, std::string*) const override {
    const auto& t = log.Transaction_;
    JSONWriter w;
    w.Open('{');
    w.Key("transaction");
    w.Open('{');
    w.Str("time", t.Timestamp);
    w.Str("transaction_id", t.ID);
    w.Str("remote_address", t.ClientIP);
    w.Int("remote_port", t.ClientPort);
    w.Str("local_address", t.HostIP);
    w.Int("local_port", t.HostPort);
    w.Close('}');
    // Shared by request and response, which differ on missing headers: the request drops the key
    // when there are none, the response passes true and gets an empty object.
    auto headers = [&w](const std::optional<Headers>& h, bool keep_empty) {
      if ((!h || h->empty()) && !keep_empty) return;
      w.Key("headers");
      w.Open('{');
      if (h)
        for (const auto& [name, values] : *h) w.Str(name, Joined(values));
      w.Close('}');
    };
    if (const auto& r = t.Request_) {
      w.Key("request");
      w.Open('{');
      w.Str("request_line", r->Method + " " + r->URI + " " + r->HTTPVersion);
      headers(r->Headers_, false);
      w.Close('}');
    }
    if (const auto& r = t.Response_) {
      w.Key("response");
      w.Open('{');
      w.Int("status", r->Status);
      w.Str("protocol", r->Protocol);
      headers(r->Headers_, true);
      w.Close('}');
    }
    if (t.Producer_ || !log.Messages.empty()) {
      w.Key("audit_data");
      w.Open('{');
      std::vector<std::string> messages;
      for (const auto& m : log.Messages) messages.push_back(m.Message_);
      // The writer reads through this pointer during the call, so the local vector only has to
      // live until then.
      w.Strings("messages", messages.empty() ? nullptr : &messages);
      w.Null("error_messages");
      w.Str("handler", "");
      w.Key("stopwatch");
      w.Open('{');
      // These counters are written as 0 whatever the log holds.
      for (const char* k : {"Combined", "P1", "P2", "P3", "P4", "P5", "Sr", "Sw", "L", "Gc"}) w.Int(k, 0);
      w.Close('}');
      w.Bool("response_body_dechunked", false);
      std::vector<std::string> producer;
      if (t.Producer_ && (!t.Producer_->Connector.empty() || !t.Producer_->Rulesets.empty())) {
        if (!t.Producer_->Connector.empty()) producer.push_back(t.Producer_->Connector);
        producer.insert(producer.end(), t.Producer_->Rulesets.begin(), t.Producer_->Rulesets.end());
      }
      w.Strings("producer", producer.empty() ? nullptr : &producer);
      w.Str("server", "");
      // Both branches convert to one temporary std::string, which lives until the call ends, so
      // the string_view taken of it stays valid.
      w.Str("engine_mode", t.Producer_ ? t.Producer_->RuleEngine : "");
      w.Close('}');
    }
    w.Close('}');
    return std::move(w.out);
  }
  std::string MIME() const override { return "application/json; charset=utf-8"; }
};

// Each section is a marker line "--boundary-part--", the transaction line, the part's content and
// a line break. Sections follow the order of log.Parts, and a part listed twice is written twice.
// With no parts the result is an empty string.
class NativeFormat final : public Formatter {
 public:
  std::string Format(const Log& log, std::string*) const override {
    if (log.Parts.empty()) return {};
    const auto& t = log.Transaction_;
    // Drawn once per call, so all sections of a record carry the same boundary.
    const std::string boundary = brackwinwaf::RandomString(10);
    // Built whole: ids and addresses come from the traffic and have no
    // length bound.
    const std::string tx_line = "[" + t.Timestamp + "] " + t.ID + " " + t.ClientIP + " " +
                                std::to_string(t.ClientPort) + " " + t.HostIP + " " + std::to_string(t.HostPort) +
                                "\n";
    auto header_lines = [](std::string& out, const std::optional<Headers>& h) {
      if (!h) return;
      for (const auto& [name, values] : *h)
        for (const auto& v : values) out += name + ": " + v + "\n";
    };
    std::string out;
    for (auto part : log.Parts) {
      // The cast makes the part append as its character; without it the addition would not append
      // the part letter as text.
      out += "--" + boundary + "-" + static_cast<char>(part) + "--\n";
      out += tx_line;
      switch (part) {
        case types::AuditLogPartRequestHeaders:
          if (t.Request_) {
            out += t.Request_->Method + " " + t.Request_->URI + " " + t.Request_->Protocol + "\n";
            header_lines(out, t.Request_->Headers_);
          } else {
            // Two spaces are what the request line above would be with all three fields empty.
            out += "  \n";
          }
          break;
        case types::AuditLogPartRequestBody:
          if (t.Request_) out += t.Request_->Body;
          break;
        case types::AuditLogPartIntermediaryResponseBody:
          if (t.Response_) out += t.Response_->Body;
          break;
        case types::AuditLogPartResponseHeaders:
          if (t.Response_) header_lines(out, t.Response_->Headers_);
          break;
        case types::AuditLogPartAuditLogTrailer:
          out += "Stopwatch: \nResponse-Body-Transformed: \nProducer: \nServer: ";
          break;
        case types::AuditLogPartRulesMatched:
          for (const auto& m : log.Messages) out += m.Data.Raw + "\n";
          break;
        // Other parts still get their marker and transaction line, with no content.
        default: break;
      }
      out += "\n";
    }
    return out;
  }
  std::string MIME() const override { return "application/x-brackwin-auditlog-native"; }
};

}  // namespace

// The static is built on the first call, and the language guarantees a single construction even
// when threads race. Later calls share the same object.
std::shared_ptr<const Formatter> NativeFormatter() {
  static const auto f = std::make_shared<NativeFormat>();
  return f;
}
std::shared_ptr<const Formatter> JSONFormatter() {
  static const auto f = std::make_shared<JSONFormat>();
  return f;
}
std::shared_ptr<const Formatter> LegacyJSONFormatter() {
  static const auto f = std::make_shared<LegacyJSONFormat>();
  return f;
}

}  // namespace brackwin::auditlog
