/*
 * Turns the text of one rule into a Rule object. ParseRule calls Build, which loads the default
 * actions into a RuleParser, splits the text into variables, operator and actions, and lets the
 * RuleParser apply these to the rule in that order. The finished rule is either handed back or
 * hung onto the chain that is still open in the WAF. Errors travel as strings, empty for success,
 * and the first one ends the work. A failure also closes and removes the open chain, so the WAF's
 * rule list can change even when no rule results.
 */
#include "brackwin/internal/seclang/rule_parser.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "brackwin/internal/actions/actions.h"
#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/seclang/text.h"
#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::seclang {
namespace {

using plugintypes::ActionType;

// The static object lives until the program ends, so callers may keep the reference when the
// options carry no parser configuration.
const ParserConfig& EmptyConfig() {
  static const ParserConfig config;
  return config;
}

// Adds one action to `list`. A second disruptive action takes the place of
// the first, so the last one written wins at the first one's position.
std::string AppendRuleAction(std::vector<RuleAction>* list, std::string_view key, std::string_view value,
                             int* disruptive) {
  RuleAction a;
  a.Key = strings::ToLower(TrimSpace(key));
  a.Value = std::string(UnquoteOnce(TrimSpace(value)));
  auto found = actions::Get(a.Key);
  if (!found.ok()) return found.error;
  a.F = std::move(found.value);
  a.Atype = a.F->Type();
  // `*disruptive` is the index in `list` of the disruptive action, or -1 while there is none. For
  // "deny,log,pass" it is 0 when pass arrives, and the list ends as pass, log.
  if (a.Atype == ActionType::Disruptive && *disruptive >= 0) {
    (*list)[*disruptive] = std::move(a);
    return {};
  }
  if (a.Atype == ActionType::Disruptive) *disruptive = static_cast<int>(list->size());
  list->push_back(std::move(a));
  return {};
}

// Closes a chain whose next link failed: the half-built chain would
// otherwise swallow whatever rule comes next, and without its failed
// condition it would match far more than it was written to.
void DropOpenChain(brackwinwaf::WAF* waf) {
  if (waf == nullptr) return;
  brackwinwaf::Rule* top = waf->Rules.OpenChain();
  if (top == nullptr) return;
  brackwinwaf::Rule* last = top;
  while (last->Chain) last = last->Chain.get();
  // Clearing the flag closes the chain even when its first rule has no id to delete by. It has to
  // come before the deletion, which may free the links `last` points into. The lookup below makes
  // sure the id really belongs to this chain and not to another rule.
  last->HasChain = false;
  if (top->ID_ != 0 && waf->Rules.FindByID(top->ID_) == top) waf->Rules.DeleteByID(top->ID_);
}

}  // namespace

// Splits off the quoted string that `text` starts with. `quoted` keeps both quotes and `rest`
// starts right behind them: `"@rx a" "id:1"` gives `"@rx a"` and ` "id:1"`. A quote directly after
// a backslash does not close the string. The outputs are written only on success.
std::string CutQuotedString(std::string_view text, std::string* quoted, std::string* rest) {
  if (text.empty() || text.front() != '"') return "expected quoted string: " + strings::Quote(text);
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"' && text[i - 1] != '\\') {
      quoted->assign(text.substr(0, i + 1));
      rest->assign(text.substr(i + 1));
      return {};
    }
  }
  return "expected terminating quote: " + strings::Quote(text);
}

// Splits `ARGS "@rx a" "id:1,pass"` into `ARGS`, `@rx a` and `id:1,pass`. The variables end at the
// first space, so they cannot contain one. Missing actions are no error and leave `actions` empty.
std::string ParseActionOperator(std::string_view data, std::string* variables, std::string* op,
                                std::string* actions) {
  const std::string_view whole = TrimBlanks(data);
  const size_t blank = whole.find(' ');
  if (blank == std::string_view::npos)
    return "invalid format for rule with operator: " + strings::Quote(whole);
  variables->assign(whole.substr(0, blank));
  std::string_view rest = TrimLeftBlanks(whole.substr(blank + 1));
  if (rest.empty() || rest.front() != '"')
    return "invalid operator for rule with operator: " + strings::Quote(whole);
  std::string quoted, after;
  if (std::string err = CutQuotedString(rest, &quoted, &after); !err.empty()) return err;
  op->assign(quoted.substr(1, quoted.size() - 2));
  std::string_view tail = TrimLeftBlanks(after);
  actions->clear();
  if (tail.empty()) return {};
  // A lone quote is both front and back; the length test rejects it before size() - 2 would wrap
  // around.
  if (tail.size() < 2 || tail.front() != '"' || tail.back() != '"')
    return "invalid actions for rule with operator: " + strings::Quote(whole);
  actions->assign(tail.substr(1, tail.size() - 2));
  return {};
}

// Cuts at commas outside single quotes, and each action at its first colon. In "id:1,msg:'a,b'"
// the comma at 4 ends id with value 1, while the one inside the quotes stays in the message. A
// character after a backslash never separates or quotes. On an error `out` keeps the actions added
// before it.
std::string ParseActionList(std::string_view text, std::vector<RuleAction>* out) {
  int disruptive = -1;
  bool quoted = false;
  bool haveKey = false;
  size_t start = 0, valueStart = 0;
  std::string_view key;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i - 1] == '\\') continue;
    const char c = text[i];
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == ':' && !haveKey) {
      key = text.substr(start, i - start);
      valueStart = i + 1;
      haveKey = true;
    } else if (c == ',') {
      std::string err = haveKey ? AppendRuleAction(out, key, text.substr(valueStart, i - valueStart), &disruptive)
                                : AppendRuleAction(out, text.substr(start, i - start), {}, &disruptive);
      if (!err.empty()) return err;
      start = i + 1;
      haveKey = false;
    }
  }
  // The last action has no comma behind it and is added here. An empty text or a trailing comma
  // therefore leads to a lookup of an empty action name.
  const size_t from = std::min(start, text.size());
  return haveKey ? AppendRuleAction(out, key, text.substr(valueStart), &disruptive)
                 : AppendRuleAction(out, text.substr(from), {}, &disruptive);
}

// Works on the text alone, without looking up operator or actions, so it can answer for a rule
// that would not compile. Only a key counts: `deny,chain` asks for a chain, `msg:chain` and
// `msg:'a,chain'` do not. Text that cannot be split gives false.
bool ArgumentAsksForChain(std::string_view data) {
  std::string variables, op, actions;
  if (!ParseActionOperator(data, &variables, &op, &actions).empty()) return false;
  // The same splitting as ParseActionList: commas outside single quotes
  // end an action, the key runs up to its first colon.
  auto isChain = [](std::string_view key) {
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key.size() != 5) return false;
    for (size_t i = 0; i < 5; ++i) {
      if (std::tolower(static_cast<unsigned char>(key[i])) != "chain"[i]) return false;
    }
    return true;
  };
  std::string_view text = actions;
  bool quoted = false, haveKey = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && text[i - 1] == '\\') continue;
    const char c = text[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == ':' && !haveKey) {
      if (isChain(text.substr(start, i - start))) return true;
      haveKey = true;
    } else if (c == ',') {
      if (!haveKey && isChain(text.substr(start, i - start))) return true;
      start = i + 1;
      haveKey = false;
    }
  }
  return !haveKey && start < text.size() && isChain(text.substr(start));
}

// Reads `|`-separated targets one character at a time and adds each to the rule as it ends. `!`
// marks an exclusion and `&` a count; a colon starts the key, which may be plain, quoted, a
// /pattern/ or an XML or JSON path. In `ARGS:/a|b/|!ARGS:x` the first bar belongs to the pattern
// and the second separates.
std::string RuleParser::ParseVariables(std::string_view text) {
  enum class Mode { Name, Key, Regex, Path };
  Mode mode = Mode::Name;
  bool negation = false, count = false, quoted = false, closed = false, escaped = false;
  std::string name, key;

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool last = i + 1 == text.size();
    const bool regexEnd = mode == Mode::Regex && c == '/' && !escaped;
    if ((c == '|' && mode != Mode::Regex) || last || regexEnd) {
      // At the end of the text no separator follows, so the current character may still belong to
      // the name or key and is taken in before the target is added.
      if (c != '|') {
        if (mode == Mode::Name) {
          name.push_back(c);
        } else if (mode == Mode::Key && quoted && !closed && c == '\'') {
          closed = true;
        } else if ((mode == Mode::Key || mode == Mode::Path) && c != '/') {
          key.push_back(c);
        }
      }
      auto v = variables::Parse(name);
      if (!v.ok()) return v.error;
      if (quoted && mode == Mode::Regex) {
        // In `ARGS:'/a/'|X` the index is on the closing slash. Adding 2 moves it to the bar, and
        // the loop's own step then reaches X.
        if (i + 1 >= text.size() || text[i + 1] != '\'') return "unclosed quote: " + key;
        i += 2;  // the closing quote and the separator
      } else if (quoted) {
        // 'key': the quotes only delimit it.
        if (!closed) return "unclosed quote: " + key;
      } else if (regexEnd) {
        i += 1;  // the separator
      }
      // The slashes were dropped while reading; putting them back is what tells a pattern from a
      // plain key in the calls below.
      if (mode == Mode::Regex) key = "/" + key + "/";
      std::string err = negation ? rule_->AddVariableNegation(v.value, key) : rule_->AddVariable(v.value, key, count);
      if (!err.empty()) return err;
      name.clear();
      key.clear();
      negation = count = quoted = closed = escaped = false;
      mode = Mode::Name;
      continue;
    }
    switch (mode) {
      case Mode::Name:
        if (c == '!') {
          negation = true;
        } else if (c == '&') {
          count = true;
        } else if (c == ':') {
          mode = Mode::Key;
        } else {
          name.push_back(c);
        }
        break;
      case Mode::Key:
        if (key.empty() && (name == "XML" || name == "JSON")) {
          mode = Mode::Path;
          key.push_back(c);
        } else if (c == '/') {
          mode = Mode::Regex;
        } else if (c == '\'' && key.empty() && !quoted) {
          quoted = true;
        } else if (c == '\'' && quoted && !closed) {
          closed = true;
        } else {
          key.push_back(c);
        }
        break;
      case Mode::Regex:
        key.push_back(c);
        // A second backslash cancels the first, so `\/` stays inside the pattern while the slash
        // in `\\/` ends it.
        escaped = c == '\\' ? !escaped : false;
        break;
      case Mode::Path:
        key.push_back(c);
        break;
    }
  }
  return {};
}

// Text without an operator name means @rx: `a` becomes `@rx a`, `!a` becomes `!@rx a` and a lone
// `!` becomes `!@rx`. What starts with `@` or `!@` is kept.
std::string RuleParser::ParseOperator(std::string_view text) {
  std::string normalised;
  if (text.empty() || (text.front() != '@' && text.front() != '!')) {
    normalised = "@rx ";
    normalised.append(text);
  } else if (text == "!") {
    normalised = "!@rx";
  } else if (text.front() == '!' && (text.size() < 2 || text[1] != '@')) {
    normalised = "!@rx ";
    normalised.append(text.substr(1));
  } else {
    normalised.assign(text);
  }
  std::string_view all = normalised;
  std::string_view token = all, args;
  if (size_t blank = all.find(' '); blank != std::string_view::npos) {
    token = all.substr(0, blank);
    args = all.substr(blank + 1);
  }
  token = TrimSpace(token);
  args = TrimSpace(args);
  // The lookup needs the bare name, while `token` keeps its prefix so that SetOperator still
  // receives the `!`.
  std::string_view name = token;
  if (name.substr(0, 2) == "!@") {
    name.remove_prefix(2);
  } else if (!name.empty() && (name.front() == '@' || name.front() == '!')) {
    name.remove_prefix(1);
  }

  const ParserConfig& cfg = options_.Parser ? *options_.Parser : EmptyConfig();
  operators::OperatorOptions opts;
  opts.Arguments.assign(args);
  opts.Path.push_back(cfg.ConfigDir);
  if (!cfg.WorkingDir.empty()) opts.Path.push_back(cfg.WorkingDir);
  opts.Root = cfg.Root;
  opts.Datasets = options_.Datasets;
  auto op = operators::Get(name, opts);
  if (!op.ok()) return op.error;
  rule_->SetOperator(std::move(op.value), token, args);
  return {};
}

std::string RuleParser::ParseActions(std::string_view text) {
  std::vector<RuleAction> list;
  if (std::string err = ParseActionList(text, &list); !err.empty()) return err;

  // Metadata actions run first, wherever they stand in the list, so that what they set on the rule
  // already counts when the defaults are looked up by its phase.
  for (auto& a : list) {
    if (a.Atype != ActionType::Metadata) continue;
    if (std::string err = a.F->Init(*rule_, a.Value); !err.empty())
      return "failed to init action " + a.Key + ": " + err;
  }

  // Merges in the defaults of the rule's phase: their other actions first, then the rule's own,
  // and the default disruptive action last if the rule has none. With defaults "phase:1,log,deny",
  // a rule "id:5,phase:1,block" runs log, then deny. `block` is dropped only here; without
  // defaults for the phase it stays in the list.
  if (auto defaults = defaultActions_.find(rule_->Phase_); defaults != defaultActions_.end()) {
    std::vector<RuleAction> merged;
    const RuleAction* defaultDisruptive = nullptr;
    for (auto& d : defaults->second) {
      if (d.Atype == ActionType::Disruptive) defaultDisruptive = &d;
      if (d.Atype != ActionType::Metadata && d.Atype != ActionType::Disruptive) merged.push_back(d);
    }
    bool ownDisruptive = false;
    for (auto& a : list) {
      if (a.Key == "block") continue;
      if (a.Atype == ActionType::Disruptive) ownDisruptive = true;
      merged.push_back(std::move(a));
    }
    if (!ownDisruptive && defaultDisruptive != nullptr) merged.push_back(*defaultDisruptive);
    list = std::move(merged);
  }

  for (auto& a : list) {
    // Metadata actions have done their work in the first pass and are not added to the rule's
    // actions.
    if (a.Atype == ActionType::Metadata) continue;
    if (std::string err = a.F->Init(*rule_, a.Value); !err.empty()) return err;
    rule_->AddAction(a.Key, a.F);
  }
  return {};
}

// Stores one list per phase for ParseActions to merge. The list must name a phase and a disruptive
// action; a second list for the same phase is an error.
std::string RuleParser::ParseDefaultActions(std::string_view text) {
  std::vector<RuleAction> list;
  if (std::string err = ParseActionList(text, &list); !err.empty()) return err;
  bool havePhase = false, haveDisruptive = false;
  types::RulePhase phase = types::PhaseUnknown;
  for (const auto& a : list) {
    // Tested before the type, so that the phase is not turned away as a metadata action.
    if (a.Key == "phase") {
      auto p = types::ParseRulePhase(a.Value);
      if (!p.ok()) return p.error;
      phase = p.value;
      havePhase = true;
    } else if (a.Atype == ActionType::Metadata) {
      return "SecDefaultAction must not contain metadata actions: " + std::string(text);
    } else if (a.Key == "t") {
      return "SecDefaultAction must not contain transformation actions: " + std::string(text);
    } else if (a.Atype == ActionType::Disruptive) {
      haveDisruptive = true;
    }
  }
  if (!havePhase) return "SecDefaultAction must contain a phase";
  if (!haveDisruptive) return "SecDefaultAction must contain a disruptive action: " + std::string(text);
  if (defaultActions_.count(phase) != 0)
    return "SecDefaultAction already defined for this phase: " + std::string(text);
  defaultActions_.emplace(phase, std::move(list));
  return {};
}

namespace {

ParseRuleResult Build(const RuleOptions& options) {
  ParseRuleResult out;
  const std::string_view data = TrimSpace(options.Data);
  if (data.empty()) {
    out.error = "empty rule";
    return out;
  }
  const ParserConfig& cfg = options.Parser ? *options.Parser : EmptyConfig();
  auto rule = std::make_unique<brackwinwaf::Rule>();
  // The phase a rule keeps when its actions do not set one.
  rule->Phase_ = types::PhaseRequestBody;
  RuleParser parser(rule.get(), options);

  if (cfg.HasRuleDefaultActions) {
    for (const auto& text : cfg.RuleDefaultActions) {
      if (std::string err = parser.ParseDefaultActions(text); !err.empty()) {
        out.error = std::move(err);
        return out;
      }
    }
  }
  // Only phase 2 has built-in defaults.
  std::string err;
  // Comes after the configured defaults: a phase 2 list among them replaces the built-in one,
  // which would otherwise be refused as a duplicate.
  if (!parser.HasDefaultActions(types::PhaseRequestBody)) err = parser.ParseDefaultActions(kDefaultPhase2Actions);
  if (!err.empty()) {
    out.error = std::move(err);
    return out;
  }

  if (options.WithOperator) {
    std::string vars, op, acts;
    err = ParseActionOperator(options.Data, &vars, &op, &acts);
    if (err.empty()) err = parser.ParseVariables(vars);
    if (err.empty()) err = parser.ParseOperator(op);
    if (err.empty() && !acts.empty()) err = parser.ParseActions(acts);
  } else {
    // The action list may be written with or without surrounding quotes.
    err = parser.ParseActions(UnquoteOnce(options.Data));
  }
  if (!err.empty()) {
    out.error = std::move(err);
    return out;
  }

  rule->Raw_.assign(options.Raw);
  rule->File_ = cfg.ConfigFile;
  rule->Line_ = cfg.LastLine;

  if (options.WAF != nullptr) {
    // With a chain open, the rule becomes its last link: it takes the first rule's id as parent
    // and gives up its own phase. `out.rule` then stays null with an empty error, which tells the
    // caller there is nothing to add to the WAF.
    if (brackwinwaf::Rule* top = options.WAF->Rules.OpenChain()) {
      brackwinwaf::Rule* last = top;
      while (last->Chain) last = last->Chain.get();
      rule->ParentID_ = top->ID_;
      rule->Phase_ = types::PhaseUnknown;
      last->Chain = std::shared_ptr<brackwinwaf::Rule>(std::move(rule));
      return out;
    }
  }
  out.rule = std::move(rule);
  return out;
}

}  // namespace

// Wraps Build so that each of its error exits also drops the open chain. Callers see an error, a
// rule to add, or neither when the rule was linked into a chain.
ParseRuleResult ParseRule(const RuleOptions& options) {
  ParseRuleResult out = Build(options);
  if (!out.error.empty()) DropOpenChain(options.WAF);
  return out;
}

}  // namespace brackwin::seclang
