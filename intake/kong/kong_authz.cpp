#include "intake/kong/kong_authz.h"

#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/stats/stats_records.h"
#include "intake/kong/kong_downstream_handler.h"
#include "intake/kong/kong_log.h"
#include "intake/kong/kong_normalize.h"
#include "record/trace_dump.h"

namespace dorrik {

namespace {

// Where an unterminated JSON string whose text starts at `from` can be
// closed: never inside an escape (a high surrogate without its low one
// included) or inside a UTF-8 character.
size_t StringCutPoint(std::string_view s, size_t from) {
  auto hex4 = [&](size_t at, unsigned* v) {
    if (at + 4 > s.size()) return false;
    *v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  size_t j = from;
  while (j < s.size()) {
    const auto b = static_cast<unsigned char>(s[j]);
    size_t len = 1;
    if (b == '\\') {
      if (j + 1 >= s.size()) break;
      len = 2;
      if (s[j + 1] == 'u') {
        unsigned v = 0;
        if (!hex4(j + 2, &v)) break;
        len = 6;
        if (v >= 0xD800 && v <= 0xDBFF) {  // its low half must follow
          if (j + 8 > s.size() || s[j + 6] != '\\' || s[j + 7] != 'u' || !hex4(j + 8, &v)) break;
          len = 12;
        }
      }
    } else if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    if (j + len > s.size()) break;
    j += len;
  }
  return j;
}

}  // namespace

std::string CloseCutJson(std::string_view s) {
  std::string open;    // the open objects and lists, '{' or '['
  std::string expect;  // for each: 'k' a key, ':' its colon, 'v' a value, ',' a comma or the close
  size_t good = std::string::npos;  // the text up to here, with the first `good_depth` closed, reads
  size_t good_depth = 0;
  auto closing = [&](std::string out, size_t depth) {
    for (size_t k = depth; k-- > 0;) out += open[k] == '{' ? '}' : ']';
    return out;
  };
  auto mark = [&](size_t end) {
    good = end;
    good_depth = open.size();
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (open.empty() && good != std::string::npos) break;  // a whole document
    const char want = open.empty() ? 'v' : expect.back();
    if (c == '{' || c == '[') {
      if (want != 'v') break;
      if (!open.empty()) expect.back() = ',';
      open += c;
      expect += c == '{' ? 'k' : 'v';
      mark(++i);
    } else if (c == '}' || c == ']') {
      if (open.empty()) break;
      open.pop_back();
      expect.pop_back();
      mark(++i);
    } else if (c == ',') {
      if (open.empty()) break;
      expect.back() = open.back() == '{' ? 'k' : 'v';
      ++i;
    } else if (c == ':') {
      if (open.empty()) break;
      expect.back() = 'v';
      ++i;
    } else if (c == '"') {
      const size_t start = ++i;
      bool ended = false;
      while (i < s.size()) {
        if (s[i] == '\\') {
          i += 2;
        } else if (s[i++] == '"') {
          ended = true;
          break;
        }
      }
      if (!ended) {
        // A value cut short keeps its first characters; a key goes with
        // its member.
        if (want != 'v') break;
        return closing(std::string(s.substr(0, StringCutPoint(s, start))) + '"', open.size());
      }
      if (want == 'k') {
        expect.back() = ':';
      } else {
        if (!open.empty()) expect.back() = ',';
        mark(i);
      }
    } else {
      // A number or a literal: whole only when something follows it.
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
             s[i] != '\n' && s[i] != '\r')
        ++i;
      if (i == s.size()) break;
      if (!open.empty()) expect.back() = ',';
      mark(i);
    }
  }
  if (good == std::string::npos) return {};
  return closing(std::string(s.substr(0, good)), good_depth);
}

bool IsKongLog(const http::Request& rq) {
  auto s = rq.QueryValue("sensor");
  if (!s) return false;
  for (std::string_view t : {"apim", "kong", "datapower", "lambda_extn", "lambda_wrapper"})
    if (*s == t) return true;
  return false;
}

NormalizedMsgPtr normalize_src_kong_authz(const http::Request& rq, std::string_view sensor_type, std::string* error) {
  std::string decoded, err;
  std::string_view body;
  // A compressed check cut at the cap inflates up to the cut, one that
  // inflates past the post limit up to the limit: both are read cut.
  bool too_large = false;
  const bool whole = ViewKongLogBody(rq, decoded, body, &err, &too_large);
  const bool cut = rq.body_partial || too_large;
  if (!whole && !too_large && !(cut && err == "unexpected EOF")) {
    LError(nullptr, "Error decoding authz log:", err);
    Inc(TrafficStats.KongLogMessagesErrorEOF);
    *error = err;
    return nullptr;
  }
  // A body cut at the listener's cap (or where its decoding stopped) is
  // read from the text before the cut, closed (the request's line and
  // headers come before its body), and judged without its body.
  std::string closed;
  if (cut) {
    closed = CloseCutJson(body);
    body = closed;
  }
  // A single record only: a list fails both attempts.
  std::vector<kong_log> logs;
  if (!ParseKongLogsAt(KongParseSite::InlineAuthz, body, logs, error) || logs.empty()) {
    if (error->empty()) *error = "unmarshall failure";
    return nullptr;
  }
  const kong_log& log = logs.front();
  if (!log.Valid()) {
    LError(nullptr, "Invalid kong authz req, while reading body");
    *error = "Invalid kong authz";
    return nullptr;
  }
  if (log::Enabled(log::Level::Trace))
    LTracef(nullptr, "Kong authz:%s", "{Request:{Method:" + log.Request.Method + " Uri:" + MaskUrl(log.Request.Uri) + "}}");
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  rec->Src_info.RemoteAddress = rq.peer_address;
  normalize_src_kong_session_stats(log, *rec);
  normalize_src_kong_downstream_ip(log, *rec);
  normalize_src_kong_request_info(log, *rec, sensor_type);
  if (cut) {
    LTrace(rec, "Request body over the listener's cap, suggesting body process skip");
    rec->ModuleSuggestions.RequestBodyPartial = true;
  }
  rec->ValidHTTPResp = false;
  if (log::CurrentLevel() == log::Level::Trace) LTrace(rec, "Kong req handler Final json: " + TraceDumpJSON(*rec));
  return rec;
}

}  // namespace dorrik
