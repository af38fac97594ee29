#include "record/body/content_options.h"

namespace dorrik {
namespace {

bool Flag(const PerAppGlobalConfigurablesType& cfg, std::string_view name) {
  auto it = cfg.Config.find(name);
  if (it == cfg.Config.end()) return false;
  const bool* b = std::get_if<bool>(&it->second);
  return b && *b;
}

std::shared_ptr<const re2::RE2> Pattern(const PerAppGlobalConfigurablesType& cfg, std::string_view name) {
  auto it = cfg.Config.find(name);
  if (it == cfg.Config.end()) return nullptr;
  const auto* re = std::get_if<std::shared_ptr<const re2::RE2>>(&it->second);
  return re && *re && (*re)->ok() ? *re : nullptr;
}

}  // namespace

ContentOptions ContentOptionsFor(std::string_view app) {
  // Each record asks twice (request and response half), and a log source
  // sends one application record after record: the last answer is kept
  // for as long as the table it was read from is the one in force.
  struct Kept {
    uint64_t table = 0;  // 0: nothing kept
    std::string app;
    ContentOptions options;
  };
  thread_local Kept kept;
  uint64_t table = 0;
  const PerAppGlobalConfigurablesType* found = PerAppConfigForThread(app, &table);
  if (kept.table == table && kept.app == app) return kept.options;
  ContentOptions o;
  if (found) {
    const auto& cfg = *found;
    o.detect_unknown = Flag(cfg, "detect-unknown-content-type");
    o.replace_single_quotes = Flag(cfg, "json-replace-single-quotes");
    o.parse_multipart = Flag(cfg, "parse-multipart");
    o.extract_soap_action_header = Flag(cfg, "extract-soap-action-header");
    o.recheck_req = Pattern(cfg, "recheck-req-content-type-regex");
    o.recheck_resp = Pattern(cfg, "recheck-resp-content-type-regex");
  }
  kept.table = table;
  kept.app.assign(app);
  kept.options = o;
  return o;
}

}  // namespace dorrik
