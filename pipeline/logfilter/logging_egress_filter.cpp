/*
 * Gives a log record the configured action when its Host header and URI match an entry of the
 * "logging-egress-filter" policy, and Log otherwise. A policy update builds a new configuration
 * apart and publishes it whole, while the record handler and the JSON dump read whichever one is
 * current. After publishing, only the match counters in the entries change, through relaxed atomic
 * operations. The slots function at the end ties the handler and the policy update to the module
 * registry.
 */
#include "pipeline/logfilter/logging_egress_filter.h"

#include <algorithm>

#include <boost/json.hpp>

#include "core/config/published.h"
#include "core/config/regex.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

namespace json = boost::json;

std::shared_ptr<const LoggingEgressFilterConfigType> StartConfig() {
  return std::make_shared<const LoggingEgressFilterConfigType>();
}

// A function-local static is built on first use, so callers get a valid start configuration
// whatever the order in which other files' statics are initialised.
Published<LoggingEgressFilterConfigType>& Current() {
  static Published<LoggingEgressFilterConfigType> current(StartConfig());
  return current;
}

// A policy value as the policy's own readers print it: objects as
// map[key:value ...] with sorted keys, lists as [a b], texts bare.
void AppendGoText(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      // Sorts pointers to the members, since the object is const and its own order must stay. For
      // example, {"b":["x",true],"a":null} prints as map[a:<nil> b:[x true]].
      std::vector<const json::key_value_pair*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(' ');
        out += members[i]->key();
        out.push_back(':');
        AppendGoText(out, members[i]->value());
      }
      out.push_back(']');
      return;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendGoText(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::string:
      out += v.as_string();
      return;
    case json::kind::null:
      out += "<nil>";
      return;
    case json::kind::bool_:
      out += v.as_bool() ? "true" : "false";
      return;
    default:
      // Only the number kinds are left here; signed, unsigned and floating values are all printed
      // through double.
      text::AppendFloat(out, v.to_number<double>());
  }
}

std::string GoText(const json::value& v) {
  std::string out;
  AppendGoText(out, v);
  return out;
}

}  // namespace

// The caller shares ownership, so its snapshot stays valid after a policy update publishes
// another.
std::shared_ptr<const LoggingEgressFilterConfigType> LoggingEgressFilterConfig() { return Current().load(); }

void ResetLoggingEgressFilterForTest() { Current().store(StartConfig()); }

std::string LoggingEgressFilterConfigJson() {
  // One snapshot serves the whole dump, so an update in between cannot mix two configurations.
  // Empty lists are written as null rather than [].
  auto cfg = LoggingEgressFilterConfig();
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("Enabled", cfg->Enabled);
  w.Member("Version", cfg->Version);
  w.Member("Action", static_cast<int>(cfg->Action));
  w.Key("Filters");
  if (cfg->Filters.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : cfg->Filters) {
      w.BeginObject();
      w.Member("HostRegexStr", f->HostRegexStr);
      w.Member("HostMatchCount", static_cast<uint64_t>(f->HostMatchCount.load(std::memory_order_relaxed)));
      w.Key("PathRegexStr");
      if (f->PathRegexStr.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& p : f->PathRegexStr) w.String(p);
        w.EndArray();
      }
      w.Member("PathMatchCount", static_cast<uint64_t>(f->PathMatchCount.load(std::memory_order_relaxed)));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

bool initLoggingEgressFilter() { return true; }

ModuleReturn loggingEgressFilterDataHandler(const NormalizedMsgInfo& rec) {
  const ModuleReturn log{std::nullopt, ModuleAction::Log};
  const auto& cfg = Current().forThread();
  if (!cfg->Enabled) return log;
  auto host_it = rec.HTTPReq.CannonicalHeaders.find("Host");
  // Only the first Host value is looked at; a missing header, a header without values and an empty
  // first value all end in Log.
  if (host_it == rec.HTTPReq.CannonicalHeaders.end() || host_it->second.empty() || host_it->second[0].empty()) {
    return log;
  }
  const std::string& host = host_it->second[0];
  for (const auto& f : cfg->Filters) {
    // The match is a search, so an expression without anchors may match anywhere inside the host.
    if (!RE2::PartialMatch(host, *f->HostRegex)) continue;
    f->HostMatchCount.fetch_add(1, std::memory_order_relaxed);
    // An entry without path expressions matches on the host alone, and its PathMatchCount then
    // stays as it is.
    bool matched = f->PathRegex.empty();
    for (const auto& p : f->PathRegex) {
      if (RE2::PartialMatch(rec.HTTPReq.Uri, *p)) {
        f->PathMatchCount.fetch_add(1, std::memory_order_relaxed);
        matched = true;
        break;
      }
    }
    // The first entry that matches on both host and path decides. When the host matches but no
    // path does, the search goes on, so one record can raise HostMatchCount in several entries.
    if (matched) return ModuleReturn{std::nullopt, cfg->Action};
  }
  return log;
}

void loggingEgressFilterPolicyUpdate(const SystemPolicyObject& global) {
  auto next = std::make_shared<LoggingEgressFilterConfigType>();
  const json::value* obj = global.AppConfig.if_contains("logging-egress-filter");
  // Without the object nothing is stored and the running configuration stays. A missing "filters"
  // list, below, does replace it with the default one.
  if (obj == nullptr || !obj->is_object()) {
    LError(nullptr, "logging-egress-filter config not present");
    return;
  }
  const json::object& o = obj->as_object();
  const json::value* filters = o.if_contains("filters");
  if (filters == nullptr || !filters->is_array()) {
    LError(nullptr, "logging-egress-filter not present");
    Current().store(std::move(next));
    return;
  }
  // An absent "enabled" counts as yes, but a present one must be the text "yes": both true and
  // "no" disable the filter.
  if (const json::value* en = o.if_contains("enabled"); en != nullptr && !(en->is_string() && en->as_string() == "yes")) {
    LError(nullptr, "logging-egress-filter: disabled");
    Current().store(std::move(next));
    return;
  }
  next->Enabled = true;
  const json::value* version = o.if_contains("version");
  if (version == nullptr || !version->is_number()) {
    LError(nullptr, "logging-egress-filter: version not available, loading default");
    // What is stored here is enabled but has no entries, so the handler finds no match and every
    // record gets Log.
    Current().store(std::move(next));
    return;
  }
  const double v = version->to_number<double>();
  LErrorf(nullptr, "logging-egress-filter: version  %+v", v);
  // The version alone decides whether to load: changed filters or a changed action under the same
  // number are not picked up. This check comes after the "enabled" one, so a policy can disable
  // the filter without a new version.
  if (v == LoggingEgressFilterConfig()->Version) {
    LError(nullptr, "logging-egress-filter.version not changed, no loading, keeping existing config");
    return;
  }
  next->Version = v;
  if (const json::value* action = o.if_contains("action"); action != nullptr && action->is_string()) {
    next->Action = GetPolicyActionStringToAction(std::string_view(action->as_string()), true);
  } else {
    LError(nullptr, "logging-egress-filter: action not available, loading default");
  }

  for (const json::value& e : filters->as_array()) {
    LErrorf(nullptr, "filter entry: %+v", GoText(e));
    if (!e.is_object()) {
      LError(nullptr, "LogConnectorEgressFilter: filter entry is not an object, left out");
      continue;
    }
    const json::object& entry = e.as_object();
    const json::value* host = entry.if_contains("host-regex");
    if (host == nullptr || !host->is_string()) {
      LError(nullptr, "LogConnectorEgressFilter: host-regex not present");
      continue;
    }
    auto f = std::make_unique<EgressfilterConfigType>();
    f->HostRegexStr = std::string(host->as_string());
    std::string err;
    f->HostRegex = CompileQuietRegex(f->HostRegexStr, &err);
    if (!f->HostRegex) {
      LError(nullptr, "LogConnectorEgressFilter: Couldnt compile regex host expression:", f->HostRegexStr, " err:", err);
      // An entry cannot work without its host expression, so the whole entry is dropped; a bad
      // path expression further down drops only itself.
      continue;
    }
    const json::value* paths = entry.if_contains("path-regex");
    // A missing "path-regex" is logged but keeps the entry, which then matches on the host alone;
    // a value that is not a list drops the entry.
    if (paths == nullptr) {
      LError(nullptr, "LogConnectorEgressFilter: path-regex not present");
    } else if (!paths->is_array()) {
      LError(nullptr, "LogConnectorEgressFilter: path-regex is not a list, entry left out: ", f->HostRegexStr);
      continue;
    } else {
      for (const json::value& p : paths->as_array()) {
        // A value that is not a string is turned into text only for the log line; it is never
        // compiled.
        std::string text = p.is_string() ? std::string(p.as_string()) : GoText(p);
        std::unique_ptr<RE2> re;
        if (p.is_string()) re = CompileQuietRegex(text, &err);
        else err = "not a text";
        if (!re) {
          LError(nullptr, "LogConnectorEgressFilter: Couldnt compile regex path expression:", text, " err:", err);
          continue;
        }
        // The compiled expression and its text are added together, so both lists keep the same
        // length and order and the dump shows what is really used.
        f->PathRegex.push_back(std::move(re));
        f->PathRegexStr.push_back(std::move(text));
      }
    }
    next->Filters.push_back(std::move(f));
  }
  // Published only once all entries are built, so no record sees a half-filled list. The entries
  // are new objects, so counts from the earlier configuration do not carry over.
  Current().store(std::move(next));
}

PolicyUpdateResult LoggingConnectorEgressGlobalPolicyUpdate(const SystemPolicyObject& global) {
  loggingEgressFilterPolicyUpdate(global);
  // Reports true in every case, including when the update kept the old configuration or left
  // entries out; those cases show only in the log.
  return PolicyUpdateResult{true, {}};
}

ModuleSlots LoggingEgressFilterModuleSlots() {
  ModuleSlots s;
  s.init = initLoggingEgressFilter;
  // The handler needs only the record, so the other two arguments of the slot are dropped. The
  // timer and dump slots below get functions that do nothing.
  s.connectorData = [](const NormalizedMsgInfo& rec, const std::any*, const ModulePolicyObjType&) {
    return loggingEgressFilterDataHandler(rec);
  };
  s.globalPolicy = LoggingConnectorEgressGlobalPolicyUpdate;
  s.timer = [] {};
  s.dump = [] {};
  return s;
}

}  // namespace dorrik
