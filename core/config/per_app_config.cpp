#include "core/config/per_app_config.h"

#include <array>
#include <atomic>

#include "core/config/published.h"

#include "core/config/json_time.h"
#include "core/config/regex.h"
#include "core/settings/parse.h"

namespace dorrik {
namespace {

Published<PerAppConfigTable> g_table{std::make_shared<const PerAppConfigTable>()};

struct Reader {
  const SystemPolicyObject& app;
  std::map<std::string, PerAppOptionValue, std::less<>>& out;

  std::optional<std::string_view> Get(std::string_view key) const {
    std::string full = app.AppName;
    full.append(".globalconfig.").append(key);
    return app.GetVal(full);
  }
  // True for one of `words`; `absent` when the key is missing.
  void Bool(std::string_view key, std::initializer_list<std::string_view> words, bool absent) {
    auto v = Get(key);
    bool on = absent;
    if (v) {
      on = false;
      for (auto w : words) on = on || *v == w;
    }
    out.insert_or_assign(std::string(key), on);
  }
  void Yes(std::string_view key, bool absent = false) { Bool(key, {"yes"}, absent); }
  void YesOrTrue(std::string_view key, bool absent = false) { Bool(key, {"yes", "true"}, absent); }
  void Int(std::string_view key, int64_t absent) {
    auto v = Get(key);
    out.insert_or_assign(std::string(key), v ? settings::ParseDecimal(*v).value_or(0) : absent);
  }
  // A text and its compiled pattern, present only for a non-empty value
  // that compiles.
  void OptionalPattern(std::string_view key, const char* text_name, const char* regex_name) {
    auto v = Get(key);
    if (!v || v->empty()) return;
    auto re = CompilePolicyRegex(regex_name, *v);
    if (!re) return;
    out.insert_or_assign(text_name, std::string(*v));
    out.insert_or_assign(regex_name, std::move(re));
  }
  // A text and its compiled pattern, falling back to `fallback` when absent,
  // empty or not compiling. `compile_as` maps the text to the pattern.
  template <class Fn>
  void DefaultedPattern(std::string_view key, std::string_view fallback, const char* regex_name, Fn compile_as) {
    auto v = Get(key);
    std::shared_ptr<const re2::RE2> re;
    std::string text;
    if (v && !v->empty()) {
      re = CompilePolicyRegex(regex_name, compile_as(*v));
      if (re) text = std::string(*v);
    }
    if (!re) {
      text = std::string(fallback);
      re = CompilePolicyRegex(regex_name, fallback);
    }
    out.insert_or_assign(std::string(key), std::move(text));
    out.insert_or_assign(regex_name, std::move(re));
  }
};

// The options of `app` in the table as this thread last saw it: no lock and
// no reference count when nothing was published since. Valid until this
// thread's next look-up; the readers below copy their answer out at once.
thread_local Published<PerAppConfigTable>::Snapshot t_table;

// The last application this thread looked up and what it found, in the
// table numbered `seq`: a record's stages ask for one application's
// options several times. The options live in the table the thread's
// snapshot holds, so the answer is good while the number stays.
struct LastApp {
  uint64_t seq = 0;
  std::string app;
  const PerAppGlobalConfigurablesType* found = nullptr;
};
thread_local LastApp t_last_app;

const PerAppGlobalConfigurablesType* FindApp(std::string_view app) {
  const PerAppConfigTable& table = *g_table.read(t_table);
  LastApp& last = t_last_app;
  if (last.seq == t_table.seq && last.seq != 0 && last.app == app) return last.found;
  auto it = table.find(app);
  const PerAppGlobalConfigurablesType* found = it == table.end() ? nullptr : it->second.get();
  last.seq = t_table.seq;
  last.app.assign(app);
  last.found = found;
  return found;
}

}  // namespace

PerAppGlobalConfigurablesType ReadGetPerAppGlobalPolicy(const SystemPolicyObject& app) {
  PerAppGlobalConfigurablesType cfg;
  Reader r{app, cfg.Config};
  r.Bool("force-training", {"yes", "true", "True"}, false);
  if (auto v = r.Get("training-start-tod")) cfg.Config.insert_or_assign("training-start-tod", std::string(*v));
  r.Int("training-duration-min", 0);
  r.Yes("metadata-optimized");
  r.Yes("redaction", true);
  r.Yes("XFFIPSessionID");
  cfg.Config.insert_or_assign("bypass-user-agent", settings::ToLower(r.Get("bypass-user-agent").value_or("")));
  r.Yes("enable-options-processing");
  r.Yes("param-attribute-from-segment");
  r.Yes("extract-soap-action-header");
  r.Yes("json-replace-single-quotes");
  r.Yes("detect-unknown-content-type");
  r.OptionalPattern("recheck-req-type-content", "recheck-req-content-type", "recheck-req-content-type-regex");
  r.Yes("parse-multipart", true);
  r.OptionalPattern("recheck-resp-type-content", "recheck-resp-content-type", "recheck-resp-content-type-regex");
  r.Yes("controlling-param-ignore-missing-cache", true);
  r.Yes("controlling-param-cache-discard-old", true);
  r.Int("session-unhealthy-skip-count", 0);
  r.YesOrTrue("bua-raise-missing-token-4xx");
  r.YesOrTrue("bua-raise-expired-token-unauth");
  r.YesOrTrue("bua-raise-expired-token-4xx");
  r.YesOrTrue("bua-raise-on-unmerged-req");
  r.YesOrTrue("run-bua-in-saas");
  r.Int("bua-expiry-grace-seconds", 300);
  r.Yes("use-session-key-for-userid");
  r.DefaultedPattern("extra-header-match", "^X-Qz-", "extra-header-match-regex",
                     [](std::string_view v) { return std::string(v); });
  r.YesOrTrue("perform-api-check", true);
  r.DefaultedPattern("valid-get-contents", kDefaultValidGetContents, "valid-get-contents-regex",
                     [](std::string_view v) {
                       return v == "*" || settings::EqualsIgnoreCase(v, "all") ? std::string(".*") : std::string(v);
                     });
  cfg.Updated = std::chrono::system_clock::now();
  return cfg;
}

std::shared_ptr<const PerAppConfigTable> GetPerAppConfigTable() { return g_table.load(); }

const PerAppGlobalConfigurablesType* PerAppConfigForThread(std::string_view app, uint64_t* table_number) {
  const PerAppGlobalConfigurablesType* found = FindApp(app);
  if (table_number) *table_number = t_table.seq;
  return found;
}

void PublishPerAppConfigTable(std::shared_ptr<const PerAppConfigTable> table) {
  if (!table) table = std::make_shared<const PerAppConfigTable>();
  g_table.store(std::move(table));
}

std::optional<PerAppOptionValue> GetGlobalConfigPerAppGeneric(std::string_view app, std::string_view option) {
  const auto* rec = FindApp(app);
  if (!rec) return std::nullopt;
  auto it = rec->Config.find(option);
  if (it == rec->Config.end()) return std::nullopt;
  return it->second;
}

namespace {

// The last few switches this thread read of the application FindApp last
// found, in the table numbered `seq`: a record's stages read some, such as
// "redaction", more than once.
struct KeptSwitches {
  static constexpr size_t kKept = 4;
  uint64_t seq = 0;
  const PerAppGlobalConfigurablesType* options = nullptr;
  std::array<std::pair<std::string, bool>, kKept> kept;
  size_t count = 0;
  size_t next = 0;  // the one replaced next once all are taken
};
thread_local KeptSwitches t_switches;

}  // namespace

bool GetGlobalConfigPerAppBool(std::string_view app, std::string_view option) {
  const auto* rec = FindApp(app);
  if (!rec) return false;
  KeptSwitches& k = t_switches;
  if (k.seq != t_table.seq || k.options != rec) {
    k.seq = t_table.seq;
    k.options = rec;
    k.count = 0;
    k.next = 0;
  }
  for (size_t i = 0; i < k.count; ++i)
    if (k.kept[i].first == option) return k.kept[i].second;
  auto it = rec->Config.find(option);
  const bool* b = it == rec->Config.end() ? nullptr : std::get_if<bool>(&it->second);
  const bool value = b && *b;
  size_t slot = k.count;
  if (k.count < KeptSwitches::kKept) ++k.count;
  else slot = k.next++ % KeptSwitches::kKept;
  k.kept[slot].first.assign(option);
  k.kept[slot].second = value;
  return value;
}

std::string GetGlobalConfigPerAppString(std::string_view app, std::string_view option) {
  const auto* rec = FindApp(app);
  if (!rec) return {};
  auto it = rec->Config.find(option);
  if (it == rec->Config.end()) return {};
  const std::string* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

boost::json::object PerAppConfigToJson(const PerAppGlobalConfigurablesType& cfg) {
  boost::json::object config;
  for (const auto& [name, value] : cfg.Config) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::shared_ptr<const re2::RE2>>) config[name] = v ? v->pattern() : "";
          else config[name] = v;
        },
        value);
  }
  boost::json::object o;
  o["Config"] = std::move(config);
  o["Updated"] = JsonTime(cfg.Updated);
  return o;
}

}  // namespace dorrik
