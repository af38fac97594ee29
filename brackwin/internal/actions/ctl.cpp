/*
 * Turns a ctl argument into one typed option and applies it to the transaction whose rule matched.
 * Init stores what parseCtl splits out, and Evaluate switches on the option. Setting values are
 * read in Evaluate, not at load, so a bad value, or one that comes in too late a phase, is logged
 * and leaves the setting as it was. Options that name rules are turned into ids first, through
 * rangeToInts or Selected, and then recorded as removals on the transaction. After Init the
 * action's fields stay fixed, apart from the id list that Selected fills once, because several
 * transactions may share one action.
 */
#include "brackwin/internal/actions/ctl.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/actions/action_util.h"
#include "brackwin/internal/actions/registry_rows.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/brackwinwaf/transaction.h"
#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/types/audit_log_parts.h"
#include "brackwin/types/engine_status.h"

namespace brackwin::actions {
namespace {

using plugintypes::ActionType;
using plugintypes::RuleMetadata;
using plugintypes::TransactionState;
using RuleList = std::vector<std::shared_ptr<brackwinwaf::Rule>>;

// parseCtl compares these names letter for letter, so the spelling and case here are what a rule
// must use. A new option needs a row here as well as a case in Evaluate; without the row it cannot
// be written in a rule.
constexpr std::pair<std::string_view, CtlFunctionType> kOptions[] = {
    {"ruleRemoveTargetById", CtlFunctionType::RuleRemoveTargetById},
    {"ruleRemoveTargetByTag", CtlFunctionType::RuleRemoveTargetByTag},
    {"ruleRemoveTargetByMsg", CtlFunctionType::RuleRemoveTargetByMsg},
    {"auditEngine", CtlFunctionType::AuditEngine},
    {"auditLogParts", CtlFunctionType::AuditLogParts},
    {"forceRequestBodyVariable", CtlFunctionType::ForceRequestBodyVariable},
    {"requestBodyAccess", CtlFunctionType::RequestBodyAccess},
    {"requestBodyLimit", CtlFunctionType::RequestBodyLimit},
    {"ruleEngine", CtlFunctionType::RuleEngine},
    {"ruleRemoveById", CtlFunctionType::RuleRemoveById},
    {"ruleRemoveByMsg", CtlFunctionType::RuleRemoveByMsg},
    {"ruleRemoveByTag", CtlFunctionType::RuleRemoveByTag},
    {"hashEngine", CtlFunctionType::HashEngine},
    {"hashEnforcement", CtlFunctionType::HashEnforcement},
    {"requestBodyProcessor", CtlFunctionType::RequestBodyProcessor},
    {"forceResponseBodyVariable", CtlFunctionType::ForceResponseBodyVariable},
    {"responseBodyProcessor", CtlFunctionType::ResponseBodyProcessor},
    {"responseBodyAccess", CtlFunctionType::ResponseBodyAccess},
    {"responseBodyLimit", CtlFunctionType::ResponseBodyLimit},
    {"debugLogLevel", CtlFunctionType::DebugLogLevel},
};

// A body limit: a decimal count within the bounds the instance's own
// limits have, since a transaction's body buffer grows to it.
bool ParseBodyLimit(std::string_view s, int64_t* out, std::string* error) {
  // ParseInt supplies its own error text, so "2k" ends here.
  if (!ParseInt(s, out, error)) return false;
  // Catches numbers that read well but do not fit, such as 0 or -1. By now *out already holds the
  // rejected number, so callers must go by the return value.
  if (*out < 1 || *out > brackwinwaf::kMaxBodyLimit) {
    *error = "limit " + std::string(s) + " outside 1 to " + std::to_string(brackwinwaf::kMaxBodyLimit);
    return false;
  }
  return true;
}

// The result is a view into `s`, so the caller's text has to outlive it; text of nothing but
// blanks gives an empty view. The fixed list avoids isspace, which depends on the locale and is
// undefined for negative char values.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes only a to z, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "on" or "off" in any case.
bool ParseToggle(std::string_view s, bool* out) {
  // On false, *out is left unwritten. The callers pass an uninitialised bool and therefore have to
  // return before reading it.
  const std::string v = strings::ToLower(s);
  if (v == "on") {
    *out = true;
    return true;
  }
  if (v == "off") {
    *out = false;
    return true;
  }
  return false;
}

// Compares whole tags with exact case: "t" does not select a rule tagged "t1".
bool HasTag(const brackwinwaf::Rule& r, std::string_view tag) {
  return std::find(r.Tags_.begin(), r.Tags_.end(), tag) != r.Tags_.end();
}

// A rule without a message has a null Msg and never matches, not even an empty value. The
// comparison uses the message as written in the rule, with its macros unexpanded.
bool HasMsg(const brackwinwaf::Rule& r, std::string_view msg) { return r.Msg && r.Msg->String() == msg; }

class CtlAction final : public plugintypes::Action {
 public:
  // Only the form of the argument is checked here: "ruleEngine=maybe" passes and is reported when
  // the rule runs. On an error the fields keep their defaults. The rule itself is not changed.
  std::string Init(RuleMetadata&, std::string_view data) override {
    CtlParsed p = parseCtl(data);
    if (!p.ok()) return p.error;
    action_ = p.action;
    value_ = std::move(p.value);
    collection_ = p.collection;
    colKey_ = std::move(p.colKey);
    return {};
  }

  void Evaluate(const RuleMetadata&, TransactionState& state) override {
    // The settings changed below belong to the real Transaction class. With any other
    // TransactionState the cast gives null and the action does nothing.
    auto* tx = dynamic_cast<brackwinwaf::Transaction*>(&state);
    if (tx == nullptr) return;
    const debuglog::Logger& log = tx->DebugLogger();
    const RuleList& rules = tx->Waf().Rules.GetRules();
    // The body options compare this phase by its number with the last one in which they may still
    // act, so a change cannot arrive after its headers phase has passed.
    const types::RulePhase phase = tx->LastPhase();
    switch (action_) {
      case CtlFunctionType::RuleRemoveTargetById: {
        // A single id goes through the range code too, so an id that no loaded rule has removes
        // nothing. An empty colKey_ stands for the whole variable.
        CtlRange r = rangeToInts(rules, value_);
        if (!r.error.empty()) {
          log.Error().Str("ctl", "RuleRemoveTargetByID").Err(r.error).Msg("Invalid range");
          return;
        }
        for (int id : r.value) tx->RemoveRuleTargetByID(id, collection_, colKey_);
        return;
      }
      case CtlFunctionType::RuleRemoveTargetByTag:
      case CtlFunctionType::RuleRemoveTargetByMsg:
        // Both options share this line because Selected itself looks at action_ to choose between
        // tag and message.
        for (int id : Selected(rules)) tx->RemoveRuleTargetByID(id, collection_, colKey_);
        return;
      case CtlFunctionType::AuditEngine: {
        auto s = types::ParseAuditEngineStatus(value_);
        if (!s.ok()) {
          log.Error().Str("ctl", "AuditEngine").Str("value", value_).Err(s.error).Msg("Invalid status");
          return;
        }
        tx->AuditEngine = s.value;
        return;
      }
      case CtlFunctionType::AuditLogParts: {
        auto p = types::ParseAuditLogParts(value_);
        if (!p.ok()) {
          log.Error().Str("ctl", "AuditLogParts").Str("value", value_).Err(p.error).Msg("Invalid audit log part");
          return;
        }
        // The parsed list replaces the transaction's parts as a whole; it is not merged with them.
        tx->AuditLogParts = std::move(p.value);
        return;
      }
      // There is no phase check here, so the switch can be set in any phase.
      case CtlFunctionType::ForceRequestBodyVariable: {
        bool on;
        if (!ParseToggle(value_, &on)) {
          log.Error().Str("ctl", "ForceRequestBodyVariable").Str("value", value_).Msg("Unknown toggle");
          return;
        }
        tx->ForceRequestBodyVariable = on;
        log.Debug().Bool("value", on).Msg("Forcing request body var");
        return;
      }
      case CtlFunctionType::RequestBodyAccess: {
        // Rules of the request headers phase itself still pass, since only later phases are turned
        // away.
        if (phase > types::PhaseRequestHeaders) {
          log.Warn().Str("ctl", "RequestBodyAccess").Msg("Cannot change request body access after request headers phase");
          return;
        }
        bool on;
        if (!ParseToggle(value_, &on)) {
          log.Error().Str("ctl", "RequestBodyAccess").Str("value", value_).Msg("Unknown toggle");
          return;
        }
        tx->RequestBodyAccess = on;
        return;
      }
      case CtlFunctionType::RequestBodyLimit: {
        if (phase > types::PhaseRequestHeaders) {
          log.Warn().Str("ctl", "RequestBodyLimit").Msg("Cannot change request body limit after request headers phase");
          return;
        }
        int64_t limit;
        std::string err;
        if (!ParseBodyLimit(value_, &limit, &err)) {
          log.Error().Str("ctl", "RequestBodyLimit").Str("value", value_).Err(err).Msg("Invalid limit");
          return;
        }
        tx->RequestBodyLimit = limit;
        return;
      }
      case CtlFunctionType::RuleEngine: {
        auto s = types::ParseRuleEngineStatus(value_);
        if (!s.ok()) {
          log.Error().Str("ctl", "RuleEngine").Str("value", value_).Err(s.error).Msg("Invalid status");
          return;
        }
        tx->RuleEngine_ = s.value;
        return;
      }
      case CtlFunctionType::RuleRemoveById: {
        // A lone id does not consult the rule list, so 4242 is recorded even when no such rule is
        // loaded, unlike an id inside a range. A dash anywhere selects the range form: "-5" is
        // split into an empty start and "5", and fails as invalid syntax.
        if (value_.find('-') == std::string::npos) {
          int64_t id;
          std::string err;
          // Rule ids are int while ParseInt reads 64 bits, so the bounds are checked before the
          // cast below. The order of the tests matters: `id` is read only after ParseInt has
          // succeeded.
          if (!ParseInt(value_, &id, &err) || id < std::numeric_limits<int>::min() ||
              id > std::numeric_limits<int>::max()) {
            // An empty err means the text was a number but too large or small for an int, as
            // 99999999999 is, so the message is made here in the parser's wording.
            if (err.empty()) err = "parsing \"" + value_ + "\": value out of range";
            log.Error().Str("ctl", "RuleRemoveByID").Str("value", value_).Err(err).Msg("Invalid rule ID");
            return;
          }
          tx->RemoveRuleByID(static_cast<int>(id));
          return;
        }
        CtlRange r = rangeToInts(rules, value_);
        if (!r.error.empty()) {
          log.Error().Str("ctl", "RuleRemoveByID").Err(r.error).Msg("Invalid range");
          return;
        }
        for (int id : r.value) tx->RemoveRuleByID(id);
        return;
      }
      case CtlFunctionType::RuleRemoveByMsg:
      case CtlFunctionType::RuleRemoveByTag:
        for (int id : Selected(rules)) tx->RemoveRuleByID(id);
        return;
      // Both options are accepted when the rule is parsed but change nothing, so rule sets that
      // use them still load.
      case CtlFunctionType::HashEngine:
      case CtlFunctionType::HashEnforcement:
        return;
      case CtlFunctionType::RequestBodyProcessor:
        if (phase > types::PhaseRequestHeaders) {
          log.Warn()
              .Str("ctl", "RequestBodyProcessor")
              .Msg("Cannot change request body processor after request headers phase");
          return;
        }
        // Stored in upper case so that "json" and "JSON" select the same name.
        tx->RuleVariables().RequestBodyProcessor()->Set(AsciiUpper(value_));
        return;
      case CtlFunctionType::ForceResponseBodyVariable: {
        bool on;
        if (!ParseToggle(value_, &on)) {
          log.Error().Str("ctl", "ForceResponseBodyVariable").Str("value", value_).Msg("Unknown toggle");
          return;
        }
        tx->ForceResponseBodyVariable = on;
        tx->Waf().Logger.Debug().Bool("value", on).Msg("Forcing response body var");
        return;
      }
      case CtlFunctionType::ResponseBodyProcessor:
        // The limit is the response headers phase, so rules of the request phases may set this
        // ahead of time.
        if (phase > types::PhaseResponseHeaders) {
          log.Warn()
              .Str("ctl", "ResponseBodyProcessor")
              .Msg("Cannot change response body processor after response headers phase");
          return;
        }
        tx->RuleVariables().ResponseBodyProcessor()->Set(AsciiUpper(value_));
        return;
      case CtlFunctionType::ResponseBodyAccess: {
        if (phase > types::PhaseResponseHeaders) {
          log.Warn()
              .Str("ctl", "ResponseBodyAccess")
              .Msg("Cannot change response body access after response headers phase");
          return;
        }
        bool on;
        if (!ParseToggle(value_, &on)) {
          log.Error().Str("ctl", "ResponseBodyAccess").Str("value", value_).Msg("Unknown toggle");
          return;
        }
        tx->ResponseBodyAccess = on;
        return;
      }
      case CtlFunctionType::ResponseBodyLimit: {
        if (phase > types::PhaseResponseHeaders) {
          log.Warn()
              .Str("ctl", "ResponseBodyLimit")
              .Msg("Cannot change response body limit after response headers phase");
          return;
        }
        int64_t limit;
        std::string err;
        // The response limit obeys the same bounds as the request limit.
        if (!ParseBodyLimit(value_, &limit, &err)) {
          log.Error().Str("ctl", "ResponseBodyLimit").Str("value", value_).Err(err).Msg("Invalid limit");
          return;
        }
        tx->ResponseBodyLimit = limit;
        return;
      }
      case CtlFunctionType::DebugLogLevel: {
        int64_t level;
        std::string err;
        // The level is cast to int8_t below, hence these bounds: 128 would otherwise wrap round to
        // -128.
        if (!ParseInt(value_, &level, &err) || level < -128 || level > 127) {
          if (err.empty()) err = "parsing \"" + value_ + "\": value out of range";
          log.Error().Str("ctl", "DebugLogLevel").Str("value", value_).Err(err).Msg("Invalid log level");
          return;
        }
        tx->SetDebugLogLevel(debuglog::Level(static_cast<int8_t>(level)));
        return;
      }
      // The state of an action whose Init has not succeeded; evaluating it has no effect.
      case CtlFunctionType::Unknown:
        return;
    }
  }

  ActionType Type() const override { return ActionType::Nondisruptive; }

 private:
  // The ids of the rules a by-tag or by-msg option names. The rule list
  // does not change once transactions run, so the scan is made once, by
  // the first transaction that needs it.
  const std::vector<int>& Selected(const RuleList& rules) {
    // When several transactions arrive together, one fills the list and the others wait here until
    // it is complete. After that the list is not written again, so it can be read without a lock.
    // `rules` matters only in the first call, so an action must stay with the rule list it first
    // saw.
    std::call_once(selectedOnce_, [&] {
      // Anything that is not one of the two tag options is treated as a message option, so a new
      // option that calls Selected needs its own test here.
      const bool byTag =
          action_ == CtlFunctionType::RuleRemoveByTag || action_ == CtlFunctionType::RuleRemoveTargetByTag;
      for (const auto& r : rules) {
        if (byTag ? HasTag(*r, value_) : HasMsg(*r, value_)) selected_.push_back(r->ID_);
      }
    });
    return selected_;
  }

  // Cannot be reset: a second Init with another tag, made after the first selection, would still
  // return the old ids.
  std::once_flag selectedOnce_;
  std::vector<int> selected_;
  CtlFunctionType action_ = CtlFunctionType::Unknown;
  // The text after "=", kept raw because its meaning depends on action_.
  std::string value_;
  // Stays Unknown when the argument has no target, or one that names no known variable.
  variables::RuleVariable collection_ = variables::Unknown;
  std::string colKey_;
};

}  // namespace

// Splits at the first "=", then at the first ";", then at the first ":" of the target.
// "ruleRemoveTargetById=120;ARGS:Password" gives the value "120", the variable ARGS and the key
// "password". Because only the first "=" counts, "ruleRemoveTargetByTag=a=b" keeps the tag "a=b".
CtlParsed parseCtl(std::string_view data) {
  CtlParsed out;
  const size_t eq = data.find('=');
  if (eq == std::string_view::npos) {
    out.error = "invalid syntax";
    return out;
  }
  const std::string_view name = data.substr(0, eq);
  std::string_view rest = data.substr(eq + 1);
  // This applies to all options, so a value cannot itself contain a semicolon.
  if (const size_t semi = rest.find(';'); semi != std::string_view::npos) {
    std::string_view target = rest.substr(semi + 1);
    rest = rest.substr(0, semi);
    // Without a colon the key stays empty, which means the whole variable. Further colons belong
    // to the key: "ARGS:a:b" has the key "a:b".
    std::string_view var = target, key;
    if (const size_t colon = target.find(':'); colon != std::string_view::npos) {
      var = target.substr(0, colon);
      key = target.substr(colon + 1);
    }
    out.collection = variables::Parse(TrimSpace(var)).value;
    out.colKey = strings::ToLower(TrimSpace(key));
  }
  out.value.assign(rest);
  // The name is looked up last, so on an unknown name the value and target are already filled in;
  // callers must check ok() first.
  for (const auto& [n, fn] : kOptions) {
    if (n == name) {
      out.action = fn;
      return out;
    }
  }
  out.error = "unknown ctl action " + strings::Quote(name);
  return out;
}

CtlRange rangeToInts(const RuleList& rules, std::string_view text) {
  CtlRange out;
  if (text.empty()) {
    out.error = "empty input";
    return out;
  }
  // Kept in 64 bits so that a bound beyond the range of int can still be compared with the ids.
  int64_t start, end;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!ParseInt(text.substr(0, dash), &start, &out.error)) return out;
    if (!ParseInt(text.substr(dash + 1), &end, &out.error)) return out;
    // Equal bounds are valid: "110-110" selects rule 110.
    if (end < start) {
      out.error = "invalid range, start > end";
      return out;
    }
  } else {
    if (!ParseInt(text, &start, &out.error)) return out;
    end = start;
  }
  // Goes through the loaded rules rather than counting from start to end, so the cost does not
  // grow with the width of the range. With rules 100, 105, 110 and 120, "100-110" gives 100, 105
  // and 110.
  for (const auto& r : rules) {
    if (r->ID_ >= start && r->ID_ <= end) out.value.push_back(r->ID_);
  }
  return out;
}

// Each call gives a separate action, as the ids cached by Selected belong to one argument.
ActionPtr NewCtl() { return std::make_shared<CtlAction>(); }

}  // namespace brackwin::actions
