/*
 * Holds the logging configuration in force as an immutable published record, with a separate
 * atomic flag for the trace check. A global policy update reads the YAML file, applies its level
 * to the logger first, then publishes a further record with the other two settings. Changes after
 * start-up go through one publishing helper, which sets both the record and the flag.
 */
#include "core/config/log_config.h"

#include <yaml-cpp/yaml.h>

#include <atomic>

#include "core/config/published.h"

#include "core/log/log.h"
#include "core/settings/file.h"
#include "core/settings/parse.h"

namespace dorrik {
namespace {

std::shared_ptr<const LoggerYamlConfiguration> StartConfiguration() {
  return std::make_shared<const LoggerYamlConfiguration>(LoggerYamlConfiguration{"error", "yes", "30"});
}

Published<LoggerYamlConfiguration> g_conf{StartConfiguration()};
std::atomic<bool> g_level_is_trace{false};

void Publish(std::shared_ptr<const LoggerYamlConfiguration> conf) {
  // The match is exact, so "TRACE" leaves the flag false even where the logger accepts it as a
  // level.
  g_level_is_trace.store(conf->Level == "trace", std::memory_order_relaxed);
  g_conf.store(std::move(conf));
}

// The three keys as the texts written; other keys are ignored. Throws
// YAML exceptions for a document of another form.
LoggerYamlConfiguration Decode(const YAML::Node& doc) {
  LoggerYamlConfiguration conf;
  // An empty document yields three empty texts, which debugPolicyUpdate takes as "not written" for
  // the interval and clear-on-read.
  if (!doc || doc.IsNull()) return conf;
  if (!doc.IsMap()) throw std::runtime_error("the document is not a mapping");
  auto text = [&](const char* key, std::string& out) {
    YAML::Node v = doc[key];
    if (!v || v.IsNull()) return;
    if (!v.IsScalar()) throw std::runtime_error(std::string("\"") + key + "\" is not a scalar");
    // Scalar() returns the text as written, so an unquoted yes stays "yes" and is not turned into
    // a boolean.
    out = v.Scalar();
  };
  text("level", conf.Level);
  text("clear-on-read", conf.ClearOnRead);
  text("interval", conf.Interval);
  return conf;
}

}  // namespace

std::shared_ptr<const LoggerYamlConfiguration> GetLogConfiguration() { return g_conf.load(); }
void ResetLogConfiguration() { Publish(StartConfiguration()); }
bool LogLevelTextIsTrace() { return g_level_is_trace.load(std::memory_order_relaxed); }

std::optional<LoggerYamlConfiguration> getLogConf(std::string_view dir) {
  std::string path(dir);
  path += "debug/log.yaml";
  std::string content, err;
  if (!settings::ReadWholeFile(path, content, err)) {
    LError(nullptr, "yamlFile.Get err ", err);
    return std::nullopt;
  }
  try {
    return Decode(YAML::Load(content));
  } catch (const std::exception& e) {
    LError(nullptr, "Unmarshal: ", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> debugSetLoggerLevel(std::string_view level) {
  auto parsed = log::ParseLevel(level);
  if (!parsed) {
    std::string err = "not a valid log level: \"" + std::string(level) + "\"";
    LError(nullptr, "Failed to parse log level: ", level, " err:", err);
    return err;
  }
  log::SetLevel(*parsed);
  // Readers may still hold the current record, so the change is made on a copy.
  auto next = std::make_shared<LoggerYamlConfiguration>(*GetLogConfiguration());
  next->Level = std::string(level);
  Publish(std::move(next));
  return std::nullopt;
}

bool debugPolicyUpdate(const SystemPolicyObject& global) {
  auto dir = global.GetVal("global.localpolicydir");
  if (!dir) {
    LError(nullptr, "Debug policy: Failed to locate the base_dir: ");
    return false;
  }
  if (auto file = getLogConf(*dir)) {
    debugSetLoggerLevel(file->Level);
    // Copied only after debugSetLoggerLevel has published; an earlier copy would put the old Level
    // back. A rejected level does not stop the other two settings.
    auto next = std::make_shared<LoggerYamlConfiguration>(*GetLogConfiguration());
    if (!file->Interval.empty()) {
      auto n = settings::ParseDecimal(file->Interval);
      // "45" stays "45", while "0" or a text that does not parse becomes "3600".
      next->Interval = std::to_string(n && *n >= 1 ? *n : 3600);
    }
    if (!file->ClearOnRead.empty()) next->ClearOnRead = file->ClearOnRead;
    Publish(std::move(next));
  } else {
    LInfo(nullptr, "No logging config yaml found");
  }
  auto conf = GetLogConfiguration();
  LErrorf(nullptr, "&{Level:%s ClearOnRead:%s Interval:%s}\n", conf->Level, conf->ClearOnRead, conf->Interval);
  // A missing or unreadable file still counts as handled.
  return true;
}

}  // namespace dorrik
