#include "brackwin/waf.h"

#include <mutex>

namespace brackwin {
namespace {

std::mutex g_parserMu;
DirectiveParserFactory& ParserFactory() {
  static DirectiveParserFactory factory;
  return factory;
}

}  // namespace

void SetDirectiveParserFactory(DirectiveParserFactory factory) {
  std::lock_guard<std::mutex> lock(g_parserMu);
  ParserFactory() = std::move(factory);
}

WAFConfigPtr NewWAFConfig() { return std::make_shared<WAFConfig>(); }

WAFConfigPtr WAFConfig::WithDebugLogger(debuglog::Logger logger) const {
  auto c = Copy();
  c->debugLogger = std::move(logger);
  return c;
}
WAFConfigPtr WAFConfig::WithDirectives(std::string directives) const {
  auto c = Copy();
  c->rules.push_back({nullptr, std::move(directives), {}});
  return c;
}
WAFConfigPtr WAFConfig::WithDirectivesFromFile(std::string path) const {
  auto c = Copy();
  c->rules.push_back({nullptr, {}, std::move(path)});
  return c;
}
WAFConfigPtr WAFConfig::WithErrorCallback(std::function<void(const types::MatchedRule&)> cb) const {
  auto c = Copy();
  c->errorCallback = std::move(cb);
  return c;
}
WAFConfigPtr WAFConfig::WithRequestBodyAccess() const {
  auto c = Copy();
  c->requestBodyAccess = true;
  return c;
}
WAFConfigPtr WAFConfig::WithRequestBodyInMemoryLimit(int64_t limit) const {
  auto c = Copy();
  c->requestBodyInMemoryLimit = limit;
  return c;
}
WAFConfigPtr WAFConfig::WithRequestBodyLimit(int64_t limit) const {
  auto c = Copy();
  c->requestBodyLimit = limit;
  return c;
}
WAFConfigPtr WAFConfig::WithResponseBodyAccess() const {
  auto c = Copy();
  c->responseBodyAccess = true;
  return c;
}
WAFConfigPtr WAFConfig::WithResponseBodyLimit(int64_t limit) const {
  auto c = Copy();
  c->responseBodyLimit = limit;
  return c;
}
WAFConfigPtr WAFConfig::WithResponseBodyMimeTypes(std::vector<std::string> types) const {
  auto c = Copy();
  c->responseBodyMimeTypes = std::move(types);
  return c;
}
WAFConfigPtr WAFConfig::WithRootFS(std::shared_ptr<const ReadFS> fs) const {
  auto c = Copy();
  c->fsRoot = std::move(fs);
  return c;
}
WAFConfigPtr WAFConfig::WithRules(const std::shared_ptr<const WAFConfig>& self,
                                  std::vector<RuleMaker> rules) const {
  if (rules.empty()) return self;
  auto c = Copy();
  for (auto& r : rules) c->rules.push_back({std::move(r), {}, {}});
  return c;
}

std::shared_ptr<WAF> NewWAF(const WAFConfigPtr& config, std::string* error) {
  auto fail = [error](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return std::shared_ptr<WAF>();
  };
  if (!config) return fail("invalid WAF config");
  auto waf = std::make_unique<brackwinwaf::WAF>();
  if (config->debugLogger) waf->Logger = *config->debugLogger;

  std::unique_ptr<DirectiveParser> parser;
  for (const auto& e : config->rules) {
    if (e.rule) {
      if (std::string err = waf->Rules.Add(e.rule()); !err.empty())
        return fail("invalid WAF config from rule: " + err);
      continue;
    }
    if (e.str.empty() && e.file.empty()) continue;
    if (!parser) {
      std::lock_guard<std::mutex> lock(g_parserMu);
      if (ParserFactory()) parser = ParserFactory()(*waf, config->fsRoot);
    }
    if (!e.str.empty()) {
      std::string err = parser ? parser->FromString(e.str) : "no rule-language reader is installed";
      if (!err.empty()) return fail("invalid WAF config from string: " + err);
    } else {
      std::string err = parser ? parser->FromFile(e.file) : "no rule-language reader is installed";
      if (!err.empty()) return fail("invalid WAF config from file: " + err);
    }
  }

  if (std::string err = waf->InitAuditLogWriter(); !err.empty())
    return fail("invalid WAF config from audit log: " + err);
  if (config->requestBodyAccess) waf->RequestBodyAccess = true;
  if (config->requestBodyLimit) waf->RequestBodyLimit = *config->requestBodyLimit;
  if (config->requestBodyInMemoryLimit) waf->SetRequestBodyInMemoryLimit(*config->requestBodyInMemoryLimit);
  if (config->responseBodyAccess) waf->ResponseBodyAccess = true;
  if (config->responseBodyLimit) waf->ResponseBodyLimit = *config->responseBodyLimit;
  if (config->responseBodyMimeTypes) waf->ResponseBodyMimeTypes = *config->responseBodyMimeTypes;
  if (config->errorCallback) waf->ErrorLogCb = config->errorCallback;
  if (std::string err = waf->Validate(); !err.empty()) return fail(err);
  return std::make_shared<WAF>(std::move(waf));
}

}  // namespace brackwin
