/*
 * Turns configuration directives into changes to the WAF, the parser or the dataset map.
 * FindDirective looks a lower-case name up in kDirectives and returns a handler, which takes a
 * DirectiveOptions and reports success with an empty string or failure with the error text.
 * Setting handlers validate before they store, so a refused value leaves the earlier setting in
 * place. Rule handlers also share parser state (IgnoreRuleCompilationErrors, DroppingChain,
 * RuleDefaultActions), so the order of the directives matters.
 */
#include "brackwin/internal/seclang/directives.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "brackwin/internal/actions/action_util.h"
#include "brackwin/internal/auditlog/auditlog.h"
#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/seclang/text.h"
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/types/audit_log_parts.h"
#include "brackwin/types/engine_status.h"

namespace brackwin::seclang {
namespace {

using brackwinwaf::BodyLimitAction;

std::string Expected() { return std::string(kErrExpectedOptions); }

bool ParseInt64(std::string_view s, int64_t* out, std::string* error) { return actions::ParseInt(s, out, error); }

// A decimal int of the engine's width.
bool ParseIntValue(std::string_view s, int* out, std::string* error) {
  int64_t v;
  if (!actions::ParseInt(s, &v, error)) return false;
  // Parsing in 64 bits first lets a number too large for int be reported; a direct cast would turn
  // 4294967297 into 1.
  if (v < INT_MIN || v > INT_MAX) {
    *error = "parsing \"" + std::string(s) + "\": value out of range";
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// An unsigned octal number of at most 32 bits (file modes).
bool ParseOctal32(std::string_view s, unsigned* out, std::string* error) {
  // The accumulator is wider than the result: before each step it is at most 2^32 - 1, so
  // multiplying by eight and adding a digit cannot wrap before the range test sees it.
  uint64_t v = 0;
  if (s.empty()) {
    *error = "parsing \"\": invalid syntax";
    return false;
  }
  // Signs and prefixes are refused like any other non-octal character, while a leading zero is
  // just a digit: "0640" gives 6 * 64 + 4 * 8 = 416.
  for (char c : s) {
    if (c < '0' || c > '7') {
      *error = "parsing \"" + std::string(s) + "\": invalid syntax";
      return false;
    }
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) {
      *error = "parsing \"" + std::string(s) + "\": value out of range";
      return false;
    }
  }
  *out = static_cast<unsigned>(v);
  return true;
}

// --- rules and rule management ---

std::string DirSecRule(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  RuleOptions ro;
  ro.WithOperator = true;
  ro.WAF = o.WAF;
  ro.Parser = &o.Parser;
  ro.Raw = o.Raw;
  ro.Directive = "SecRule";
  ro.Data = o.Opts;
  ro.Datasets = &o.Datasets;
  // The flag passes from one SecRule to the next. Say A fails and asks for a chain, B asks for a
  // chain and C does not: B is skipped and keeps the flag set, C is skipped and clears it, and the
  // rule after C loads normally.
  if (o.Parser.DroppingChain) {
    // A link of a chain whose earlier rule failed: on its own it would
    // load as a rule without an id, matching without the failed condition.
    o.Parser.DroppingChain = ArgumentAsksForChain(o.Opts);
    o.WAF->Logger.Debug().Str("rule_id", o.Opts).Msg("Ignoring chained rule of a failed rule");
    return {};
  }
  ParseRuleResult r = ParseRule(ro);
  std::string err = std::move(r.error);
  // Adding the rule can fail too, and that error is handled like a parse error. ParseRule may also
  // return neither error nor rule, in which case nothing is added.
  if (err.empty() && r.rule) err = o.WAF->Rules.Add(std::move(r.rule));
  if (err.empty()) return {};
  // In compatibility mode a bad rule is logged and reported as success. Its chained followers must
  // then go as well, so the flag is set from this rule's own actions.
  if (o.Parser.IgnoreRuleCompilationErrors) {
    o.WAF->Logger.Debug().Str("rule_id", o.Opts).Err(err).Msg("Ignoring rule compilation error");
    o.Parser.DroppingChain = ArgumentAsksForChain(o.Opts);
    return {};
  }
  return err;
}

// Uses the same ParseRule as SecRule but without an operator. Errors are returned even when
// IgnoreRuleCompilationErrors is on, because that switch is consulted only in DirSecRule.
std::string DirSecAction(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  o.Parser.DroppingChain = false;  // only SecRule continues a chain
  RuleOptions ro;
  ro.WithOperator = false;
  ro.WAF = o.WAF;
  ro.Parser = &o.Parser;
  ro.Raw = o.Raw;
  ro.Directive = "SecAction";
  ro.Data = o.Opts;
  ParseRuleResult r = ParseRule(ro);
  if (!r.error.empty()) return r.error;
  if (r.rule) {
    if (std::string err = o.WAF->Rules.Add(std::move(r.rule)); !err.empty()) return err;
  }
  o.WAF->Logger.Debug().Str("actions", o.Opts).Msg("Added SecAction");
  return {};
}

// Stores the marker as a rule with id 0 and no phase, so it goes through the same Rules.Add as
// real rules and is told apart by SecMark_.
std::string DirSecMarker(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  o.Parser.DroppingChain = false;
  auto rule = std::make_unique<brackwinwaf::Rule>();
  rule->ID_ = 0;
  rule->Phase_ = types::PhaseUnknown;
  rule->SecMark_ = o.Opts;
  rule->Raw_ = "SecMarker " + o.Opts;
  // No ParseRule runs here, so the source position has to be filled in by hand.
  rule->File_ = o.Parser.ConfigFile;
  rule->Line_ = o.Parser.LastLine;
  if (std::string err = o.WAF->Rules.Add(std::move(rule)); !err.empty()) return err;
  o.WAF->Logger.Debug().Str("marker", o.Opts).Msg("Added secmark rule");
  return {};
}

// The text is only collected, in the order given, and not parsed, so a malformed default action is
// not reported here.
std::string DirSecDefaultAction(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  o.Parser.RuleDefaultActions.push_back(o.Opts);
  o.Parser.HasRuleDefaultActions = true;
  return {};
}

std::string DirSecRuleRemoveById(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  std::string_view rest = o.Opts;
  while (true) {
    // Trimming on each round drops the blanks before the next item, and an empty remainder ends
    // the loop.
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !IsSpace(rest[end])) ++end;
    const std::string_view item = rest.substr(0, end);
    rest.remove_prefix(end);
    std::string err;
    // A dash anywhere marks a range, so "-5" splits into an empty start and 5 and is not taken as
    // a negative id. Items take effect as they are read: in "100 200-300 x" the first two are
    // removed before the error for x is returned.
    if (size_t dash = item.find('-'); dash != std::string_view::npos) {
      int start, stop;
      if (!ParseIntValue(item.substr(0, dash), &start, &err)) return err;
      if (!ParseIntValue(item.substr(dash + 1), &stop, &err)) return err;
      // Equal ends are allowed, so "5-5" is a range of one id.
      if (stop < start) return "invalid range: " + std::string(item);
      o.WAF->Rules.DeleteByRange(start, stop);
    } else {
      int id;
      if (!ParseIntValue(item, &id, &err)) return err;
      o.WAF->Rules.DeleteByID(id);
    }
  }
  return {};
}

std::string DirSecRuleRemoveByMsg(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  // The whole option text is one message, blanks included; it is not split into items as in
  // DirSecRuleRemoveById.
  o.WAF->Rules.DeleteByMsg(o.Opts);
  return {};
}

std::string DirSecRuleRemoveByTag(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  o.WAF->Rules.DeleteByTag(o.Opts);
  return {};
}

std::string DirSecRuleUpdateTargetById(DirectiveOptions& o) {
  // The first blank ends the id, so 942100 "!ARGS:foo" gives the id 942100 and the variable list
  // !ARGS:foo, with the quotes taken off.
  const size_t blank = o.Opts.find(' ');
  if (blank == std::string::npos) return "syntax error: SecRuleUpdateTargetById id \"VARIABLES\"";
  int id;
  std::string err;
  if (!ParseIntValue(std::string_view(o.Opts).substr(0, blank), &id, &err)) return err;
  const std::string_view vars = TrimChar(std::string_view(o.Opts).substr(blank + 1), '"');
  // The rule must already be loaded, so this directive has to come after the rule it changes.
  brackwinwaf::Rule* rule = o.WAF->Rules.FindByID(id);
  if (rule == nullptr) {
    if (!vars.empty() && vars.front() == '!') return "cannot create a variable exception for an undefined rule";
    return "cannot add a variable to an undefined rule";
  }
  // The parser receives the stored rule itself, not a copy, so the parsed variables go directly
  // into it. Blank options are passed because only the variable list is parsed.
  RuleOptions empty;
  RuleParser parser(rule, empty);
  return parser.ParseVariables(vars);
}

std::string DirSecIgnoreRuleCompilationErrors(DirectiveOptions& o) {
  bool on;
  std::string err;
  if (!ParseBoolean(o.Opts, &on, &err)) return err;
  // The switch applies to the SecRule lines read from here on, and a later Off restores strict
  // loading for the lines after it.
  o.Parser.IgnoreRuleCompilationErrors = on;
  if (on) {
    o.WAF->Logger.Warn().Msg(
        "Running in Compatibility Mode (SecIgnoreRuleCompilationErrors On), \n\t\t\twhich may cause unexpected "
        "behavior on faulty rules.");
  }
  return {};
}

// The options are a name, a blank and a body in backquotes with one value per line. A body with
// the lines red, # old and blue gives the values red and blue: blank lines and those starting with
// # are skipped.
std::string DirSecDataset(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  const size_t blank = o.Opts.find(' ');
  if (blank == std::string::npos) return "syntax error: SecDataset name `\n...\n`";
  std::string name = o.Opts.substr(0, blank);
  std::string_view body = TrimChar(std::string_view(o.Opts).substr(blank + 1), '`');
  std::vector<std::string> values;
  for (;;) {
    const size_t nl = body.find('\n');
    std::string_view line = TrimSpace(body.substr(0, nl));
    if (!line.empty() && line.front() != '#') values.emplace_back(line);
    // The test follows the handling of the line, so a last line without a newline is still read.
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  if (o.Datasets.count(name) != 0) {
    o.WAF->Logger.Warn().Str("dataset_name", name).Msg("Dataset already exists, overwriting");
  }
  // A second dataset of the same name replaces the first one; the values are not merged.
  o.Datasets[name] = std::move(values);
  return {};
}

// --- engine settings ---

std::string DirSecRuleEngine(DirectiveOptions& o) {
  // There is no separate test for empty options; they go to the status parser, whose error text is
  // returned.
  auto s = types::ParseRuleEngineStatus(o.Opts);
  if (!s.ok()) return s.error;
  o.WAF->RuleEngine = s.value;
  return {};
}

// The field is a template argument, so each instance is an ordinary function whose address fits a
// DirectiveHandler. One body thus serves several table rows without captured state.
template <bool brackwinwaf::WAF::*Field>
std::string DirBool(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  bool on;
  std::string err;
  if (!ParseBoolean(o.Opts, &on, &err)) return err;
  o.WAF->*Field = on;
  return {};
}

template <int64_t brackwinwaf::WAF::*Field>
std::string DirInt64(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  int64_t v;
  std::string err;
  if (!ParseInt64(o.Opts, &v, &err)) return err;
  o.WAF->*Field = v;
  return {};
}

// The value goes in through a setter and not into a field, so this directive cannot be a DirInt64
// row.
std::string DirSecRequestBodyInMemoryLimit(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  int64_t v;
  std::string err;
  if (!ParseInt64(o.Opts, &v, &err)) return err;
  o.WAF->SetRequestBodyInMemoryLimit(v);
  return {};
}

// The word is compared without regard to case, and `out` is written only on a match. The callers
// can therefore pass the WAF's field directly: a bad word leaves the former action in place.
bool ParseLimitAction(std::string_view text, BodyLimitAction* out) {
  const std::string lower = strings::ToLower(text);
  if (lower == "reject") {
    *out = BodyLimitAction::Reject;
    return true;
  }
  if (lower == "processpartial") {
    *out = BodyLimitAction::ProcessPartial;
    return true;
  }
  return false;
}

std::string DirSecRequestBodyLimitAction(DirectiveOptions& o) {
  if (!ParseLimitAction(o.Opts, &o.WAF->RequestBodyLimitAction))
    return "syntax error: SecRequestBodyLimitAction [Reject/ProcessPartial]";
  return {};
}

std::string DirSecResponseBodyLimitAction(DirectiveOptions& o) {
  if (!ParseLimitAction(o.Opts, &o.WAF->ResponseBodyLimitAction))
    return "syntax error: SecResponseBodyLimitAction [Reject/ProcessPartial]";
  return {};
}

// Builds a new list from the blank-separated words and swaps it in whole, so a second directive
// replaces the types of the first and does not add to them.
std::string DirSecResponseBodyMimeType(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  std::vector<std::string> types;
  std::string_view rest = o.Opts;
  while (true) {
    const size_t blank = rest.find(' ');
    types.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  o.WAF->ResponseBodyMimeTypes = std::move(types);
  return {};
}

std::string DirSecResponseBodyMimeTypesClear(DirectiveOptions& o) {
  // The only handler that insists on empty options, as there is nothing to select: the whole list
  // is cleared.
  if (!o.Opts.empty()) return "unexpected options";
  o.WAF->ResponseBodyMimeTypes.clear();
  return {};
}

std::string DirSecArgumentsLimit(DirectiveOptions& o) {
  int v;
  std::string err;
  if (!ParseIntValue(o.Opts, &v, &err)) return err;
  if (v <= 0) return "argument limit should be bigger than 0";
  o.WAF->ArgumentLimit = v;
  return {};
}

// Stores the text exactly as it arrives; quotes are not removed here, unlike in
// DirSecServerSignature.
template <std::string brackwinwaf::WAF::*Field>
std::string DirString(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  o.WAF->*Field = o.Opts;
  return {};
}

std::string DirSecComponentSignature(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  // Signatures accumulate, one per directive, where the string settings overwrite the earlier
  // value.
  o.WAF->ComponentNames.push_back(o.Opts);
  return {};
}

std::string DirSecServerSignature(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  o.WAF->ServerSignature = std::string(UnquoteOnce(o.Opts));
  return {};
}

std::string DirSecUploadKeepFiles(DirectiveOptions& o) {
  bool on;
  std::string err;
  // Empty options fail inside ParseBoolean, so the answer is its On/Off message and not the one
  // for missing options.
  if (!ParseBoolean(o.Opts, &on, &err)) return err;
  o.WAF->UploadKeepFiles = on;
  return {};
}

std::string DirSecUploadFileMode(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  std::string err;
  // Parsing straight into the WAF's field is possible because ParseOctal32 writes its output only
  // on success. "0600" stores 384.
  if (!ParseOctal32(o.Opts, &o.WAF->UploadFileMode, &err)) return err;
  return {};
}

std::string DirSecUploadFileLimit(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  std::string err;
  if (!ParseIntValue(o.Opts, &o.WAF->UploadFileLimit, &err)) return err;
  return {};
}

std::string DirSecRemoteRulesFailAction(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  const std::string lower = strings::ToLower(o.Opts);
  if (lower == "abort") {
    o.WAF->AbortOnRemoteRulesFail = true;
  } else if (lower == "warn") {
    o.WAF->AbortOnRemoteRulesFail = false;
  } else {
    return "unknown option";
  }
  return {};
}

// The name is in the table, so the lookup succeeds, but a configuration that uses the directive
// gets this error.
std::string DirSecRemoteRules(DirectiveOptions&) { return "not implemented"; }

std::string DirSecDebugLog(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  return o.WAF->SetDebugLogPath(o.Opts);
}

std::string DirSecDebugLogLevel(DirectiveOptions& o) {
  int v;
  std::string err;
  if (!ParseIntValue(o.Opts, &v, &err)) return err;
  // The accepted levels are those of a signed 8-bit integer; the message has the same wording as
  // ParseIntValue's own range error.
  if (v < -128 || v > 127) return "parsing \"" + o.Opts + "\": value out of range";
  return o.WAF->SetDebugLogLevel(v);
}

// --- audit log ---

std::string DirSecAuditEngine(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  auto s = types::ParseAuditEngineStatus(o.Opts);
  if (!s.ok()) return s.error;
  o.WAF->AuditEngine = s.value;
  return {};
}

std::string DirSecAuditLog(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  // Only the target is recorded; this handler opens nothing, so an unusable path is not noticed
  // here.
  o.WAF->AuditLogWriterConfig.Target = o.Opts;
  return {};
}

std::string DirSecAuditLogType(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  std::string err;
  auto writer = auditlog::GetWriter(o.Opts, &err);
  // An empty string means success to the caller, so a null writer without an error text needs a
  // message made up here.
  if (!writer) return err.empty() ? "invalid audit log writer " + o.Opts : err;
  o.WAF->SetAuditLogWriter(std::move(writer));
  return {};
}

std::string DirSecAuditLogFormat(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  std::string err;
  auto formatter = auditlog::GetFormatter(o.Opts, &err);
  // The same fallback as for the writer: a missing formatter must not return an empty text.
  if (!formatter) return err.empty() ? "invalid audit log format " + o.Opts : err;
  o.WAF->AuditLogWriterConfig.Formatter_ = std::move(formatter);
  return {};
}

std::string DirSecAuditLogDir(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  o.WAF->AuditLogWriterConfig.Dir = o.Opts;
  return {};
}

std::string DirSecAuditLogDirMode(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  std::string err;
  if (!ParseOctal32(o.Opts, &o.WAF->AuditLogWriterConfig.DirMode, &err)) return err;
  return {};
}

std::string DirSecAuditLogFileMode(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  std::string err;
  if (!ParseOctal32(o.Opts, &o.WAF->AuditLogWriterConfig.FileMode, &err)) return err;
  return {};
}

std::string DirSecAuditLogRelevantStatus(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  re2::RE2::Options opts;
  // RE2 logs a bad pattern by default; the error is returned to the caller below, so the log line
  // is turned off.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(o.Opts, opts);
  // The test comes before the assignment, so a pattern that does not compile leaves the former
  // expression in use.
  if (!re->ok()) return re->error();
  o.WAF->AuditLogRelevantStatus = std::move(re);
  return {};
}

std::string DirSecAuditLogParts(DirectiveOptions& o) {
  if (o.Opts.empty()) return Expected();
  auto parts = types::ParseAuditLogParts(o.Opts);
  if (!parts.ok()) return parts.error;
  o.WAF->AuditLogParts = std::move(parts.value);
  return {};
}

// Succeeds for any options, empty or malformed ones included, without looking at them.
std::string DirNoop(DirectiveOptions&) { return {}; }

struct Row {
  std::string_view name;
  DirectiveHandler handler;
};

// Names must be written in lower case, because FindDirective compares them exactly, and must be
// unique, because the first hit wins. The handlers are plain function addresses, so the table is a
// compile-time constant and needs no set-up at run time.
constexpr Row kDirectives[] = {
    {"secrule", DirSecRule},
    {"secaction", DirSecAction},
    {"secmarker", DirSecMarker},
    {"secdefaultaction", DirSecDefaultAction},
    {"secruleremovebyid", DirSecRuleRemoveById},
    {"secruleremovebymsg", DirSecRuleRemoveByMsg},
    {"secruleremovebytag", DirSecRuleRemoveByTag},
    {"secruleupdatetargetbyid", DirSecRuleUpdateTargetById},
    {"secignorerulecompilationerrors", DirSecIgnoreRuleCompilationErrors},
    {"secdataset", DirSecDataset},

    {"secruleengine", DirSecRuleEngine},
    {"secrequestbodyaccess", DirBool<&brackwinwaf::WAF::RequestBodyAccess>},
    {"secresponsebodyaccess", DirBool<&brackwinwaf::WAF::ResponseBodyAccess>},
    {"secrequestbodylimit", DirInt64<&brackwinwaf::WAF::RequestBodyLimit>},
    {"secresponsebodylimit", DirInt64<&brackwinwaf::WAF::ResponseBodyLimit>},
    {"secrequestbodyinmemorylimit", DirSecRequestBodyInMemoryLimit},
    {"secrequestbodynofileslimit", DirInt64<&brackwinwaf::WAF::RequestBodyNoFilesLimit>},
    {"secrequestbodylimitaction", DirSecRequestBodyLimitAction},
    {"secresponsebodylimitaction", DirSecResponseBodyLimitAction},
    {"secresponsebodymimetype", DirSecResponseBodyMimeType},
    {"secresponsebodymimetypesclear", DirSecResponseBodyMimeTypesClear},
    {"secargumentslimit", DirSecArgumentsLimit},
    {"secwebappid", DirString<&brackwinwaf::WAF::WebAppID>},
    {"secsensorid", DirString<&brackwinwaf::WAF::SensorID>},
    {"seccomponentsignature", DirSecComponentSignature},
    {"secserversignature", DirSecServerSignature},
    {"secdatadir", DirString<&brackwinwaf::WAF::DataDir>},
    {"secuploaddir", DirString<&brackwinwaf::WAF::UploadDir>},
    {"secuploadkeepfiles", DirSecUploadKeepFiles},
    {"secuploadfilemode", DirSecUploadFileMode},
    {"secuploadfilelimit", DirSecUploadFileLimit},
    {"secremoterulesfailaction", DirSecRemoteRulesFailAction},
    {"secremoterules", DirSecRemoteRules},
    {"secdebuglog", DirSecDebugLog},
    {"secdebugloglevel", DirSecDebugLogLevel},

    {"secauditengine", DirSecAuditEngine},
    {"secauditlog", DirSecAuditLog},
    {"secauditlogtype", DirSecAuditLogType},
    {"secauditlogformat", DirSecAuditLogFormat},
    {"secauditlogdir", DirSecAuditLogDir},
    {"secauditlogdirmode", DirSecAuditLogDirMode},
    {"secauditlogfilemode", DirSecAuditLogFileMode},
    {"secauditlogrelevantstatus", DirSecAuditLogRelevantStatus},
    {"secauditlogparts", DirSecAuditLogParts},

    // Accepted for compatibility; the engine has nothing they could set.
    {"secconnwritestatelimit", DirNoop},
    {"secconnreadstatelimit", DirNoop},
    {"secpcrematchlimitrecursion", DirNoop},
    {"secpcrematchlimit", DirNoop},
    {"sechttpblkey", DirNoop},
    {"secgsblookupdb", DirNoop},
    {"sechashmethodpm", DirNoop},
    {"sechashmethodrx", DirNoop},
    {"sechashparam", DirNoop},
    {"sechashkey", DirNoop},
    {"sechashengine", DirNoop},
    {"secconnengine", DirNoop},
    {"seccollectiontimeout", DirNoop},
    {"secargumentseparator", DirNoop},
    {"seccookieformat", DirNoop},
    {"secruleupdatetargetbytag", DirNoop},
    {"secruleupdatetargetbymsg", DirNoop},
    {"secruleupdateactionbyid", DirNoop},
    {"secrulescript", DirNoop},
    {"secruleperftime", DirNoop},
    {"secunicodemap", DirNoop},
    {"sectmpdir", DirNoop},
};

}  // namespace

// Accepts on and off in any letter case and nothing else, so "1" and "true" are errors. `out` is
// left unwritten on failure, and callers must test the result before reading it.
bool ParseBoolean(std::string_view text, bool* out, std::string* error) {
  const std::string lower = strings::ToLower(text);
  if (lower == "on") {
    *out = true;
    return true;
  }
  if (lower == "off") {
    *out = false;
    return true;
  }
  *error = std::string(kErrSyntaxOnOff);
  return false;
}

// Scans the table from the top and compares exactly, so the caller has to pass the name in lower
// case. A null result means the directive is unknown.
DirectiveHandler FindDirective(std::string_view name) {
  for (const auto& row : kDirectives) {
    if (row.name == name) return row.handler;
  }
  return nullptr;
}

// Counts the table's rows, so the directives that are accepted without effect are included.
size_t DirectiveCount() { return std::size(kDirectives); }

}  // namespace brackwin::seclang
