/*
 * Turns the pieces of an HTTP exchange into rule variables and decides when the rules of a phase
 * run over them. The Add, Set and Process calls fill vars_, the Write calls gather bodies in two
 * buffers, and Eval hands the transaction to the instance's rule set. Two fields tie the calls
 * together: lastPhase_ turns away phase calls that are repeated or out of order, and interruption_
 * holds back the later request and response phases, while logging looks at neither. Prepare begins
 * a use of the pooled object and Close ends it, so AuditLog and String have to be called before
 * Close empties the variables.
 */
#include "brackwin/internal/brackwinwaf/transaction.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <cstdio>
#include <limits>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/collections/named_collection.h"
#include "brackwin/internal/collections/size_collection.h"
#include "brackwin/internal/url/query.h"

namespace brackwin::brackwinwaf {
namespace {

// Wall-clock nanoseconds since the epoch rather than a steady clock, because AuditLog divides the
// stored value down to a calendar time.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The detour through unsigned char is required: std::tolower is undefined for negative values,
  // which bytes from 0x80 up can have in a signed char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether `s` lower-cased (as Lower does it) is `lower`, a lower-case
// ASCII text; without making the lowered copy.
bool EqualsLowered(std::string_view s, std::string_view lower) {
  // Equal lengths are settled first, so that lower[i] stays in range in the loop below.
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// Gives 0 to 15, or -1 for a byte that is no hex digit; callers must test for the negative value
// before combining digits.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The path as written when every byte of it may stand in a path as it is,
// else the decoded path escaped again: "/a%20b" stays, "/a b" becomes
// "/a%20b" and "/caf\xc3\xa9" becomes "/caf%C3%A9".
std::string EscapedPath(std::string_view raw, std::string_view decoded) {
  // '%' counts as writable because ParseRequestURI calls this only after its decoding loop has
  // refused malformed escapes, so a '%' left in the raw path starts a valid one.
  auto as_written = [](unsigned char c) {
    return Unreserved(c) || std::string_view("!$&'()*+,;=:@[]%/").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (std::all_of(raw.begin(), raw.end(), [&](char c) { return as_written(static_cast<unsigned char>(c)); }))
    return std::string(raw);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // An escape adds two bytes to the one it replaces, so the 8 spare bytes cover four of them
  // before the string has to grow.
  out.reserve(decoded.size() + 8);
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    // This set is narrower than the one in as_written, so one unwritable byte changes how others
    // come out: "/a!" is returned untouched, but "/a b!" becomes "/a%20b%21".
    if (Unreserved(c) || std::string_view("$&+,/:;=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// When error is set, the other three fields are empty, and the caller has to fall back on the text
// it passed in.
struct ParsedURI {
  std::string error;
  std::string path;   // decoded
  std::string query;  // raw
  std::string uri;    // written out again
};

// Request targets: origin form ("/p?q"), absolute form
// ("scheme://authority/p?q") or anything else taken as a relative path.
ParsedURI ParseRequestURI(std::string_view uri) {
  ParsedURI out;
  for (char c : uri) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out.error = "net/url: invalid control character in URL";
      return out;
    }
  }
  std::string_view rest = uri;
  std::string prefix;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos && sep > 0 && rest.front() != '/' &&
                                     rest.substr(0, sep).find_first_of("/?") == std::string_view::npos) {
    size_t auth_end = rest.find_first_of("/?", sep + 3);
    std::string_view authority = rest.substr(sep + 3, auth_end == std::string_view::npos ? rest.npos : auth_end - sep - 3);
    if (authority.find_first_of(" %") != std::string_view::npos) {
      out.error = "parse \"" + std::string(uri) + "\": invalid character in host name";
      return out;
    }
    prefix = Lower(rest.substr(0, sep)) + "://" + std::string(authority);
    rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  }
  std::string_view raw_path = rest, query;
  // Kept apart from the query text so that "/p?" and "/p" remain different when the URI is written
  // out again.
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    query = rest.substr(q + 1);
    has_query = true;
  }
  for (size_t i = 0; i < raw_path.size(); ++i) {
    char c = raw_path[i];
    if (c != '%') {
      out.path += c;
      continue;
    }
    // An escape needs two bytes after the '%'. In "/a%4" the '%' is at 2 and the size is 4, so 4
    // >= 4 refuses it before the digits are indexed; in "/a%41" the size is 5 and decoding goes
    // on.
    if (i + 2 >= raw_path.size() + 0 || Unhex(raw_path[i + 1]) < 0 || Unhex(raw_path[i + 2]) < 0) {
      // substr stops at the end of the path, so an escape that was cut short is quoted with as
      // many bytes as it has.
      std::string_view esc = raw_path.substr(i, 3);
      out.error = "parse \"" + std::string(uri) + "\": invalid URL escape \"" + std::string(esc) + "\"";
      out.path.clear();
      return out;
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The extra step of 2 below, with the loop's own
    // increment, moves past all three bytes.
    out.path += static_cast<char>(Unhex(raw_path[i + 1]) * 16 + Unhex(raw_path[i + 2]));
    i += 2;
  }
  out.query = std::string(query);
  out.uri = prefix + EscapedPath(raw_path, out.path) + (has_query ? "?" + std::string(query) : "");
  return out;
}

}  // namespace

// Sets up only what outlasts a single exchange; the state of one exchange is filled in by Prepare.
// Where the instance has no in-memory limit for request bodies, the full body limit takes its
// place, and for responses the one limit serves as both.
Transaction::Transaction(WAF& waf)
    : waf_(&waf),
      requestBody_({waf.TmpDir, waf.RequestBodyInMemoryLimit().value_or(waf.RequestBodyLimit), waf.RequestBodyLimit}),
      responseBody_({waf.TmpDir, waf.ResponseBodyLimit, waf.ResponseBodyLimit}) {
  // The body processors keep arguments as views of a body held in memory.
  requestBody_.SetRelease([this] { vars_.ArgsPost()->ReleaseLasting(); });
  // Both hooks capture this, so the object has to stay at the address where it was constructed for
  // as long as the buffers may call them.
  responseBody_.SetRelease([this] { vars_.ResponseArgs()->ReleaseLasting(); });
}

// Has to undo whatever the previous use left behind, since the object is reused and Close does not
// reset the match state, the flow state, the interruption or the settings.
void Transaction::Prepare(std::string id) {
  id_ = std::move(id);
  match_.Reset();
  // Pinned once for the pooled transaction's life, and again should the
  // instance's rules have changed since (a rule the pin lacks is still
  // recorded, through its own count).
  const auto& rules = waf_->Rules.GetRules();
  if (match_.rules_pin == nullptr || match_.rules_pin->size() != rules.size()) {
    match_.rules_pin = std::make_shared<const RulePin>(rules);
    match_.records_to_sweep = true;
  }
  flow_.Reset();
  interruption_.reset();
  // Actions can change these public copies during an exchange; taking them again from the instance
  // keeps such a change from reaching the next one.
  AuditEngine = waf_->AuditEngine;
  AuditLogParts = waf_->AuditLogParts;
  RequestBodyAccess = waf_->RequestBodyAccess;
  RequestBodyLimit = waf_->RequestBodyLimit;
  ResponseBodyAccess = waf_->ResponseBodyAccess;
  ResponseBodyLimit = waf_->ResponseBodyLimit;
  RuleEngine_ = waf_->RuleEngine;
  ForceRequestBodyVariable = false;
  ForceResponseBodyVariable = false;
  // Opens the phase order again: ProcessRequestHeaders evaluates only while lastPhase_ is still
  // PhaseUnknown.
  lastPhase_ = types::PhaseUnknown;
  // Starts over from the instance's logger, so that a level set through SetDebugLogLevel in an
  // earlier use does not carry over. A positive TransactionDebugLevel then replaces the instance's
  // level.
  logger_.AssignWithStr(waf_->Logger, "tx_id", id_);
  if (int level = TransactionDebugLevel(); level > 0)
    logger_ = logger_.WithLevel(debuglog::Level(static_cast<int8_t>(level)));
  // The base for both the audit record's time and the elapsed time that GetStopWatch reports.
  timestamp_ = NowNanos();
  // The capture keys, each with one empty value, as Set(key, {""}) would
  // leave them, without a list, a key text or a hash made per transaction.
  for (int i = 0; i <= kMaxCaptureIndex; ++i) {
    const CaptureKey& k = CaptureKeyOf(i);
    vars_.TX()->SetOneLookupKey(k.key, k.hash, "");
  }
  // Flags and counters are held as text, with "0" as the starting state. RequestBodyError and
  // WriteResponseBody later turn some of them to "1", while ProcessURI puts a message in place of
  // UrlencodedError's "0".
  for (auto* s : {vars_.FilesCombinedSize(), vars_.UrlencodedError(), vars_.FullRequestLength(),
                  vars_.MultipartDataAfter(), vars_.OutboundDataError(), vars_.RequestBodyError(),
                  vars_.RequestBodyProcessorError(), vars_.RequestBodyLength(), vars_.Duration(),
                  vars_.HighestSeverity()})
    s->Set("0");
  vars_.UniqueID()->Set(id_);
  if (waf_->Logger.Enabled(debuglog::LevelDebug)) waf_->Logger.Debug().Str("tx_id", id_).Msg("New transaction created");
}

void Transaction::CaptureField(int index, std::string_view value) {
  // The namespace qualifier is needed: a bare CaptureField would find this two-argument member
  // instead of the free function, and the call would not compile.
  brackwinwaf::CaptureField(vars_, match_, logger_, index, value);
}

void Transaction::Interrupt(const types::Interruption& interruption) {
  // Outside RuleEngineOn the request is dropped without a trace, so rules may match and ask for an
  // interruption while the exchange carries on. A later interruption replaces an earlier one.
  if (RuleEngine_ == types::RuleEngineOn) interruption_ = interruption;
}

// lastPhase_ is not moved on here. It changes through SetLastPhase, and the order checks in the
// Process methods depend on that having happened.
void Transaction::Eval(types::RulePhase phase) { waf_->Rules.Eval(phase, *this); }

// Runs no rules, so it belongs before ProcessRequestHeaders if phase 1 is to see the addresses.
// Ports are stored as decimal text, which AuditLog converts back with PortNumber.
void Transaction::ProcessConnection(std::string_view client, int cport, std::string_view server, int sport) {
  vars_.RemoteAddr()->Set(client);
  vars_.RemotePort()->Set(std::to_string(cport));
  vars_.ServerAddr()->Set(server);
  vars_.ServerPort()->Set(std::to_string(sport));
}

// Evaluates nothing itself and must come before ProcessRequestHeaders for phase 1 rules to see the
// results. A target that does not parse is no failure for the caller: the error goes into a
// variable, the whole text stands in for the path, and no query arguments are added. "/a%zz?x=1",
// for example, becomes the file name as it is, with an empty query string.
void Transaction::ProcessURI(std::string_view uri, std::string_view method, std::string_view version) {
  vars_.RequestMethod()->Set(method);
  vars_.RequestProtocol()->Set(version);
  vars_.RequestURIRaw()->Set(uri);
  // Put together from the three parts with single spaces, so it need not equal the bytes that were
  // received.
  vars_.RequestLine()->Set(std::string(method) + " " + std::string(uri) + " " + std::string(version));
  // With no '#', find gives npos and the whole target is kept. RequestURIRaw above still has the
  // fragment.
  std::string_view cut = uri.substr(0, uri.find('#'));
  ParsedURI p = ParseRequestURI(cut);
  std::string path, query;
  if (!p.error.empty()) {
    vars_.UrlencodedError()->Set(p.error);
    vars_.RequestURI()->Set(cut);
    path = std::string(cut);
  } else {
    query_pairs_.Parse(p.query, '&');
    for (const auto& name : query_pairs_.Names())
      for (std::string_view v : query_pairs_.Values(name)) AddGetRequestArgument(name.name, v);
    // AddRequestHeader splits cookies with the same object, so the pairs are dropped as soon as
    // they have been handed on.
    query_pairs_.Clear();
    vars_.RequestURI()->Set(p.uri);
    path = std::move(p.path);
    query = std::move(p.query);
  }
  // A backslash separates as well, so "/a\b.php" has the base name "b.php". A path that ends in a
  // separator has nothing after it and is used whole: "/dir/" stays "/dir/".
  size_t slash = path.find_last_of("/\\");
  vars_.RequestBasename()->Set(slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1));
  vars_.RequestFilename()->Set(path);
  vars_.QueryString()->Set(query);
}

void Transaction::SetServerName(std::string_view name) {
  // A late name is still stored and serves the phases to come and the audit record; the warning
  // says that phase 1 has already run without it.
  if (lastPhase_ >= types::PhaseRequestHeaders)
    logger_.Warn().Msg("SetServerName has been called after ProcessRequestHeaders");
  vars_.ServerName()->Set(name);
}

// The limit is checked per collection, so query, post, path and response arguments do not use up
// one another's allowance. An argument over the limit is only logged, and the caller gets no sign
// of it.
void Transaction::AddArgument(collections::Map& c, std::string_view key, std::string_view value, const char* warning) {
  if (c.Len() >= static_cast<size_t>(waf_->ArgumentLimit)) {
    logger_.Warn().Str("name", key).Msg(warning);
    return;
  }
  c.Add(key, value);
}
void Transaction::AddGetRequestArgument(std::string_view k, std::string_view v) {
  AddArgument(*vars_.ArgsGet(), k, v, "skipping get request argument, over limit");
}
void Transaction::AddPostRequestArgument(std::string_view k, std::string_view v) {
  AddArgument(*vars_.ArgsPost(), k, v, "skipping post request argument, over limit");
}
void Transaction::AddPathRequestArgument(std::string_view k, std::string_view v) {
  AddArgument(*vars_.ArgsPath(), k, v, "skipping path request argument, over limit");
}
void Transaction::AddResponseArgument(std::string_view k, std::string_view v) {
  AddArgument(*vars_.ResponseArgs(), k, v, "skipping response argument, over limit");
}

// Stores the header and also acts on two names, whatever their case: cookies are split into their
// own collection, and a content type may choose the request body processor. That makes headers due
// before ProcessRequestBody, and a later matching content type overrides an earlier one.
void Transaction::AddRequestHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  vars_.RequestHeaders()->Add(name, value);
  if (EqualsLowered(name, "cookie")) {
    query_pairs_.ParseCookies(value);
    for (const auto& cookie : query_pairs_.Names())
      for (std::string_view v : query_pairs_.Values(cookie)) vars_.RequestCookies()->Add(cookie.name, v);
    query_pairs_.Clear();
  } else if (EqualsLowered(name, "content-type")) {
    // Must stay a named string, because base below is a view into it.
    std::string v = Lower(value);
    // The form type with parameters (such as a charset) is still a form.
    std::string_view base = std::string_view(v).substr(0, v.find(';'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
    // The form type has to match exactly once parameters and trailing blanks are cut, so
    // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" qualifies. Multipart is matched by
    // prefix, which leaves room for its boundary. Other types leave the processor as it was.
    if (base == "application/x-www-form-urlencoded") vars_.RequestBodyProcessor()->Set("URLENCODED");
    else if (v.rfind("multipart/form-data", 0) == 0) vars_.RequestBodyProcessor()->Set("MULTIPART");
  }
}

std::optional<types::Interruption> Transaction::ProcessRequestHeaders() {
  if (IsRuleEngineOff()) return std::nullopt;
  // A repeated call or one after an interruption is only logged; the caller still receives the
  // interruption in force, if there is one.
  if (lastPhase_ > types::PhaseUnknown) {
    logger_.Error().Msg("ProcessRequestHeaders has already been called");
  } else if (interruption_) {
    logger_.Error().Msg("Calling ProcessRequestHeaders but there is a preexisting interruption");
  } else {
    Eval(types::PhaseRequestHeaders);
  }
  return interruption_;
}

void Transaction::BodyLimitInterruption() {
  logger_.Warn().Msg("Disrupting transaction with body size above the configured limit (Action Reject)");
  // Written directly, since no rule is behind it; 413 is the HTTP status for content that is too
  // large. Once it is set, the body phases return early without evaluating their rules.
  interruption_ = types::Interruption{0, "deny", 413, ""};
}

// Takes the body in chunks and applies the limit action on the chunk that reaches the limit. The
// count returned is what was stored, which can be less than what was offered.
BodyResult Transaction::WriteRequestBody(std::string_view data) {
  if (IsRuleEngineOff() || !RequestBodyAccess) return {};
  const int64_t have = requestBody_.Size();
  // Once the buffer is full, further chunks are dropped with a count of 0 and no error, so a
  // caller may go on writing.
  if (have >= RequestBodyLimit) {
    if (waf_->RequestBodyLimitAction == BodyLimitAction::Reject) return {interruption_, 0, {}};
    return {};
  }
  // Compares with the room left up to the largest int64_t, because the addition below would
  // otherwise be a signed overflow, which is undefined.
  if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - have))
    return {std::nullopt, 0, "overflow reached while writing request body"};
  bool partial = false;
  // Reaching the limit exactly counts as hitting it: with a limit of 10 and 6 bytes held, a chunk
  // of 4 triggers the action and a chunk of 3 does not.
  if (have + static_cast<int64_t>(data.size()) >= RequestBodyLimit) {
    vars_.InboundDataError()->Set("1");
    if (waf_->RequestBodyLimitAction == BodyLimitAction::Reject) {
      BodyLimitInterruption();
      return {interruption_, 0, {}};
    }
    // With a limit of 10 and 6 bytes held, a chunk of 7 is cut to its first 4. have is below the
    // limit here, so the length is positive.
    data = data.substr(0, static_cast<size_t>(RequestBodyLimit - have));
    partial = true;
  }
  // Actions may have changed the limit for this transaction since the buffer was constructed, so
  // it is passed on before the write.
  requestBody_.SetLimit(RequestBodyLimit);
  BodyWriteResult w = requestBody_.Write(data);
  if (!w.error.empty()) return {std::nullopt, 0, w.error};
  if (!partial) return {interruption_, w.count, {}};
  logger_.Warn().Msg("Processing request body whose size reached the configured limit (Action ProcessPartial)");
  // The buffer takes nothing more, so phase 2 runs now. A later ProcessRequestBody from the caller
  // then finds the phase done, logs a warning and evaluates nothing.
  PhaseResult r = ProcessRequestBody();
  return {interruption_, w.count, r.error};
}

// Reports a failure to the rules instead of the caller. The general message carries the
// processor's name, as in "JSON: bad token", and the processor's own message is the bare text.
void Transaction::RequestBodyError(const std::string& err) {
  vars_.RequestBodyError()->Set("1");
  vars_.RequestBodyErrorMsg()->Set(vars_.RequestBodyProcessor()->Get() + ": " + err);
  vars_.RequestBodyProcessorError()->Set("1");
  vars_.RequestBodyProcessorErrorMsg()->Set(err);
}

void Transaction::ResponseBodyError(const std::string& err) {
  vars_.ResBodyError()->Set("1");
  vars_.ResBodyErrorMsg()->Set(vars_.ResponseBodyProcessor()->Get() + ": " + err);
  vars_.ResBodyProcessorError()->Set("1");
  vars_.ResBodyProcessorErrorMsg()->Set(err);
}

// Steps shared by ProcessRequestBody and ProcessRequestBytes once the body
// is to be processed: pick the processor and run it, then phase 2.
std::string Transaction::RunRequestProcessor(bodyprocessors::Reader& body) {
  std::string_view ct;
  std::string mime = vars_.RequestHeaders()->GetFirst("content-type", &ct) ? std::string(ct) : std::string();
  // The forced variable only fills a gap: a processor chosen by a header or an action is kept.
  if (ForceRequestBodyVariable && vars_.RequestBodyProcessor()->Get().empty())
    vars_.RequestBodyProcessor()->Set("URLENCODED");
  std::string name = Lower(vars_.RequestBodyProcessor()->Get());
  // With no processor the body is left unparsed, but the callers still evaluate phase 2. Every
  // return here is empty, because failures travel through the error variables.
  if (name.empty()) return {};
  std::string lookup_error;
  auto processor = bodyprocessors::GetBodyProcessor(name, &lookup_error);
  if (!processor) {
    RequestBodyError("invalid body processor");
    return {};
  }
  logger_.Debug().Str("body_processor", name).Msg("Attempting to process request body");
  plugintypes::BodyProcessorOptions options{mime, waf_->UploadDir, 0, 0};
  // A parse failure does not end the request; it sets the error variables, and phase 2 rules
  // decide what follows from them.
  if (std::string err = processor->ProcessRequest(body, vars_, options); !err.empty()) {
    logger_.Error().Err(err).Msg("Failed to process request body");
    RequestBodyError(err);
  }
  return {};
}

PhaseResult Transaction::ProcessRequestBody() {
  if (IsRuleEngineOff()) return {};
  if (interruption_) {
    logger_.Error().Msg("Calling ProcessRequestBody but there is a preexisting interruption");
    return {interruption_, {}};
  }
  // Only the state straight after phase 1 will do. A lower value means the headers were not
  // evaluated; a higher one means phase 2 or later has run, as happens after WriteRequestBody has
  // processed a partial body.
  if (lastPhase_ != types::PhaseRequestHeaders) {
    if (lastPhase_ < types::PhaseRequestHeaders)
      logger_.Debug().Msg("Skipping request body processing, anomalous call before request headers evaluation");
    else
      logger_.Warn().Msg("ProcessRequestBody should have already been called");
    return {};
  }
  // Without access or without any bytes the processor is skipped, yet phase 2 still runs, as its
  // rules may look at other variables.
  if (RequestBodyAccess && requestBody_.Size() > 0) {
    auto reader = requestBody_.Reader();
    RunRequestProcessor(*reader);
  }
  Eval(types::PhaseRequestBody);
  return {interruption_, {}};
}

// Follows the same order checks as ProcessRequestBody but does not consult RequestBodyAccess. The
// reader works on the caller's memory, which must remain valid at least until this returns.
PhaseResult Transaction::ProcessRequestBytes(std::string_view body) {
  if (IsRuleEngineOff()) return {};
  if (interruption_) {
    logger_.Error().Msg("Calling ProcessRequestBody but there is a preexisting interruption");
    return {interruption_, {}};
  }
  if (lastPhase_ != types::PhaseRequestHeaders) {
    if (lastPhase_ < types::PhaseRequestHeaders)
      logger_.Debug().Msg("Skipping request body processing, anomalous call before request headers evaluation");
    else
      logger_.Warn().Msg("ProcessRequestBody should have already been called");
    return {};
  }
  // A body of exactly the limit is refused too: with a limit of 10, 9 bytes pass and 10 do not.
  // Phase 2 is not evaluated then, and no interruption is set.
  if (static_cast<int64_t>(body.size()) >= RequestBodyLimit)
    return {std::nullopt, "Brackwin: ProcessRequestBytes: Exceeded body size: " + std::to_string(body.size()) +
                              " Limit: " + std::to_string(RequestBodyLimit)};
  bodyprocessors::StringReader reader(body);
  RunRequestProcessor(reader);
  Eval(types::PhaseRequestBody);
  return {interruption_, {}};
}

void Transaction::AddResponseHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  vars_.ResponseHeaders()->Add(name, value);
  // Parameters are cut off so that IsResponseBodyProcessable can compare whole strings:
  // "text/html; charset=utf-8" is stored as "text/html". Letter case is kept.
  if (EqualsLowered(name, "content-type")) vars_.ResponseContentType()->Set(value.substr(0, value.find(';')));
}

std::optional<types::Interruption> Transaction::ProcessResponseHeaders(int code, std::string_view protocol) {
  if (IsRuleEngineOff()) return std::nullopt;
  // Anything up to phase 2 is accepted, so response headers can be evaluated even when the request
  // body phase was left out.
  if (lastPhase_ > types::PhaseRequestBody) {
    logger_.Error().Msg("ProcessResponseHeaders has already been called");
  } else if (interruption_) {
    logger_.Error().Msg("Calling ProcessResponseHeaders but there is a preexisting interruption");
  } else {
    // Status and protocol are set only when phase 3 is about to run; a refused call leaves the
    // earlier values in place.
    vars_.ResponseStatus()->Set(std::to_string(code));
    vars_.ResponseProtocol()->Set(protocol);
    Eval(types::PhaseResponseHeaders);
  }
  return interruption_;
}

bool Transaction::IsResponseBodyProcessable() {
  // The force flag overrides the list of types; otherwise the stored type must equal an entry
  // exactly, letter case included.
  if (ForceResponseBodyVariable) return true;
  const std::string& ct = vars_.ResponseContentType()->Get();
  for (const auto& m : waf_->ResponseBodyMimeTypes)
    if (m == ct) return true;
  return false;
}

BodyResult Transaction::WriteResponseBody(std::string_view data) {
  if (IsRuleEngineOff() || !ResponseBodyAccess) return {};
  const int64_t have = responseBody_.Size();
  if (have >= ResponseBodyLimit) {
    if (waf_->ResponseBodyLimitAction == BodyLimitAction::Reject) return {interruption_, 0, {}};
    return {};
  }
  bool partial = false;
  // have is known to be below the limit here, so the difference is positive and the unsigned
  // comparison holds. Subtracting instead of adding also makes a separate overflow check
  // unnecessary. With a limit of 10 and 8 bytes held, a chunk of 2 already counts as reaching it.
  if (static_cast<uint64_t>(data.size()) >= static_cast<uint64_t>(ResponseBodyLimit - have)) {
    vars_.OutboundDataError()->Set("1");
    if (waf_->ResponseBodyLimitAction == BodyLimitAction::Reject) {
      BodyLimitInterruption();
      return {interruption_, 0, {}};
    }
    data = data.substr(0, static_cast<size_t>(ResponseBodyLimit - have));
    partial = true;
  }
  responseBody_.SetLimit(ResponseBodyLimit);
  BodyWriteResult w = responseBody_.Write(data);
  if (!w.error.empty()) return {std::nullopt, 0, w.error};
  if (!partial) return {interruption_, w.count, {}};
  // As on the request side, a full buffer starts its phase at once, here phase 4, and the caller's
  // own ProcessResponseBody then does nothing more.
  PhaseResult r = ProcessResponseBody();
  return {interruption_, w.count, r.error};
}

PhaseResult Transaction::ProcessResponseBody() {
  if (IsRuleEngineOff()) return {};
  if (interruption_) {
    logger_.Error().Msg("Calling ProcessResponseBody but there is a preexisting interruption");
    return {interruption_, {}};
  }
  if (lastPhase_ != types::PhaseResponseHeaders) {
    if (lastPhase_ < types::PhaseResponseHeaders)
      logger_.Debug().Msg("Skipping response body processing, anomalous call before response headers evaluation");
    else
      logger_.Warn().Msg("ProcessResponseBody should have already been called");
    return {};
  }
  // Only the reading of the body is skipped; phase 4 rules still run over the other variables.
  if (!ResponseBodyAccess || !IsResponseBodyProcessable()) {
    logger_.Debug().Bool("response_body_access", ResponseBodyAccess).Msg("Skipping response body processing");
    Eval(types::PhaseResponseBody);
    return {interruption_, {}};
  }
  // A named processor gets the reader and fills the variables itself. Without one, the raw text
  // and its length become variables in the other branch.
  if (const std::string& name = vars_.ResponseBodyProcessor()->Get(); !name.empty()) {
    std::string lookup_error;
    auto processor = bodyprocessors::GetBodyProcessor(name, &lookup_error);
    if (!processor) {
      ResponseBodyError("invalid body processor");
      Eval(types::PhaseResponseBody);
      // The rules see the fixed text set above, while the caller also gets the lookup error, after
      // phase 4 has run.
      return {interruption_, lookup_error};
    }
    logger_.Debug().Str("body_processor", name).Msg("Attempting to process response body");
    auto reader = responseBody_.Reader();
    if (std::string err = processor->ProcessResponse(*reader, vars_, {}); !err.empty()) {
      logger_.Error().Err(err).Msg("Failed to process response body");
      ResponseBodyError(err);
    }
  } else {
    std::string storage;
    std::string_view body;
    auto reader = responseBody_.Reader();
    // A read error returns before Eval, so phase 4 is not evaluated in that case.
    if (std::string err = bodyprocessors::ReadView(*reader, storage, &body); !err.empty())
      return {interruption_, err};
    // Counts the bytes read back from the buffer, not what a header announced: a 25-byte response
    // cut at a limit of 10 gives "10".
    vars_.ResponseContentLength()->Set(std::to_string(body.size()));
    vars_.ResponseBody()->Set(body);
  }
  Eval(types::PhaseResponseBody);
  return {interruption_, {}};
}

void Transaction::ProcessLogging() {
  // There is no check for an interruption, so phase 5 also covers exchanges that were stopped.
  if (!IsRuleEngineOff()) Eval(types::PhaseLogging);
  // Tested after phase 5 because actions may change the setting during it. This part is reached
  // even with the rule engine off.
  if (AuditEngine == types::AuditEngineOff) {
    logger_.Debug().Msg("Transaction not marked for audit logging, AuditEngine is disabled");
    return;
  }
  if (AuditEngine == types::AuditEngineRelevantOnly) {
    if (!match_.audit) {
      logger_.Debug().Msg(
          "Transaction not marked for audit logging, AuditEngine is RelevantOnly and we got noauditlog");
      return;
    }
    // The pattern may match anywhere in the status, so "04" accepts 404; an anchor is needed to
    // tie it to the first digit.
    if (waf_->AuditLogRelevantStatus &&
        !re2::RE2::PartialMatch(vars_.ResponseStatus()->Get(), *waf_->AuditLogRelevantStatus)) {
      logger_.Debug().Msg("Transaction status not marked for audit logging");
      return;
    }
  }
  logger_.Debug().Msg("Transaction marked for audit logging");
  if (std::string err = waf_->AuditLogWriter().Write(AuditLog()); !err.empty())
    logger_.Error().Err(err).Msg("Failed to write audit log");
}

namespace {

// Also used for the response status. Text that is empty, longer than 9 digits or not all digits
// gives 0; the largest value let through, 999999999, fits an int, so std::stoi cannot throw.
int PortNumber(const std::string& s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(s);
}

auditlog::Headers HeaderMap(collections::Map& m) {
  auditlog::Headers out;
  // Lower-casing the key merges spellings: values under "Accept" and "ACCEPT" end up in one list,
  // in the order FindAll gives them.
  for (const auto& md : m.FindAll()) out[Lower(md.Key())].push_back(md.Value());
  return out;
}

// Goes by the name alone, not the content: the last dot after the last '/' decides. "a.tar.gz" is
// looked up as ".gz", and "dir.d/file" has no extension and gives an empty string, as does an
// unknown one.
std::string MimeOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},       {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},   {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"}, {".pdf", "application/pdf"},
      {".png", "image/png"},                 {".svg", "image/svg+xml"}, {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".zip", "application/zip"}, {".gz", "application/gzip"},
      {".wasm", "application/wasm"},         {".webp", "image/webp"},   {".csv", "text/csv; charset=utf-8"},
  };
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto it = table.find(Lower(base.substr(dot)));
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

// The timestamp, ID and connection fields are filled in every record; the parts listed in
// AuditLogParts choose the rest. Values are read as they stand at the time of the call.
auditlog::Log Transaction::AuditLog() {
  auditlog::Log log;
  log.Parts = AuditLogParts;
  auto& t = log.Transaction_;
  // timestamp_ is in nanoseconds. The text form is in the host's local time and whole seconds,
  // while UnixTimestamp keeps the nanoseconds.
  std::time_t secs = static_cast<std::time_t>(timestamp_ / 1000000000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  t.Timestamp = ts;
  t.UnixTimestamp = timestamp_;
  t.ID = id_;
  t.ClientIP = vars_.RemoteAddr()->Get();
  t.ClientPort = PortNumber(vars_.RemotePort()->Get());
  t.HostIP = vars_.ServerAddr()->Get();
  t.HostPort = PortNumber(vars_.ServerPort()->Get());
  t.ServerID = vars_.ServerName()->Get();
  // The request section is created by the first part that needs it, so parts may come in any order
  // and a record without request parts has no empty section. The response helper below works the
  // same way.
  auto request = [&t]() -> auditlog::Request& {
    if (!t.Request_) t.Request_.emplace();
    return *t.Request_;
  };
  auto response = [&t]() -> auditlog::Response& {
    if (!t.Response_) t.Response_.emplace();
    return *t.Response_;
  };
  for (auto part : AuditLogParts) {
    switch (part) {
      case types::AuditLogPartRequestHeaders:
        request().Headers_ = HeaderMap(*vars_.RequestHeaders());
        break;
      case types::AuditLogPartRequestBody: {
        auto& r = request();
        r.Body = vars_.RequestBody()->Get();
        // Creates the list even when nothing was uploaded, so the body part has a file list,
        // possibly an empty one.
        r.Files.emplace();
        for (const auto& name : vars_.Files()->Get("")) {
          auto sizes = vars_.FilesSizes()->Get(name);
          int64_t size = 0;
          // At most 18 digits are accepted, which fit an int64_t, so std::stoll cannot throw;
          // anything else leaves the size at 0.
          if (!sizes.empty() && !sizes.front().empty() &&
              sizes.front().find_first_not_of("0123456789") == std::string::npos && sizes.front().size() < 19)
            size = std::stoll(sizes.front());
          r.Files->push_back({name, size, MimeOf(name)});
        }
        break;
      }
      case types::AuditLogPartIntermediaryResponseBody:
        response().Body = vars_.ResponseBody()->Get();
        break;
      case types::AuditLogPartResponseHeaders: {
        auto& r = response();
        r.Status = PortNumber(vars_.ResponseStatus()->Get());
        r.Headers_ = HeaderMap(*vars_.ResponseHeaders());
        break;
      }
      case types::AuditLogPartAuditLogTrailer:
        t.Producer_ = auditlog::Producer{waf_->ProducerConnector, waf_->ProducerConnectorVersion, "",
                                         std::string(types::String(RuleEngine_)), GetStopWatch(),
                                         waf_->ComponentNames};
        break;
      case types::AuditLogPartRulesMatched: {
        std::string actionset;
        for (const auto& c : waf_->ComponentNames) actionset += (actionset.empty() ? "" : " ") + c;
        for (const auto& mr : match_.matched_rules) {
          // Rules that matched but are not meant to be logged stay out of the record.
          if (!mr.Log()) continue;
          const auto& r = mr.Rule();
          for (const auto& md : mr.MatchedDatas()) {
            // One message per matched datum, not per rule: a rule with three matched data adds
            // three entries with the same rule details.
            log.Messages.push_back({actionset, md.Message(),
                                    {r.File(), r.Line(), r.ID(), r.Revision(), md.Message(), md.Data(),
                                     r.Severity().Int(), r.Version(), r.Maturity(), r.Accuracy(),
                                     r.Tags(), r.Raw()}});
          }
        }
        break;
      }
      default: break;
    }
  }
  return log;
}

std::string Transaction::GetStopWatch() const {
  int64_t p[6] = {0, 0, 0, 0, 0, 0};
  int64_t sum = 0;
  for (const auto& [phase, ns] : flow_.stop_watches) {
    // The range check keeps a phase outside 1 to 5 from writing beyond the array, though its time
    // still counts in the sum. With 200 ns in phase 1 and 300 in phase 2, the text has
    // combined=500, p1=200, p2=300 and zeros for the rest.
    if (phase >= 1 && phase <= 5) p[phase] = ns;
    sum += ns;
  }
  // Eight numbers of up to 20 characters and 37 characters of fixed text make 197, so the text
  // fits.
  char buf[256];
  std::snprintf(buf, sizeof buf, "%lld %lld; combined=%lld, p1=%lld, p2=%lld, p3=%lld, p4=%lld, p5=%lld",
                static_cast<long long>(timestamp_), static_cast<long long>(NowNanos() - timestamp_),
                static_cast<long long>(sum), static_cast<long long>(p[1]), static_cast<long long>(p[2]),
                static_cast<long long>(p[3]), static_cast<long long>(p[4]), static_cast<long long>(p[5]));
  return buf;
}

namespace {

std::string MatchDataText(const types::MatchData& md) {
  return "{Variable:" + std::string(variables::Name(md.Variable())) + " Key:" + md.Key() + " Value:" + md.Value() +
         " Message:" + md.Message() + " Data:" + md.Data() + " ChainLevel:" + std::to_string(md.ChainLevel()) + "}";
}

// A collection in its own text form; kinds without one list their data.
std::string CollectionText(const collection::Collection& c) {
  // A pointer dynamic_cast gives null for another kind, so the checks fall through to the plain
  // listing, which looks like "NAME: a=1 b=2".
  if (const auto* m = dynamic_cast<const collections::Map*>(&c)) return m->String();
  if (const auto* s = dynamic_cast<const collections::Single*>(&c)) return s->String();
  if (const auto* n = dynamic_cast<const collections::NamedCollectionNames*>(&c)) return n->String();
  if (const auto* z = dynamic_cast<const collections::SizeCollection*>(&c)) return z->String();
  std::string out(c.Name());
  out += ":";
  for (const auto& md : c.FindAll()) out += " " + md.Key() + "=" + md.Value();
  return out;
}

}  // namespace

std::string Transaction::String() {
  std::string out = "\n\n----------------------- ERRORLOG ----------------------\n";
  for (const auto& mr : match_.matched_rules) {
    out += mr.ErrorLog();
    out += "\n\n----------------------- MATCHDATA ---------------------\n";
    for (const auto& md : mr.MatchedDatas()) out += MatchDataText(md) + "\n";
    out += "\n";
  }
  out += "\n------------------------ DEBUG ------------------------\n";
  vars_.All([&out](variables::RuleVariable, collection::Collection& c) {
    out += CollectionText(c);
    out += "\n";
    return true;
  });
  return out;
}

std::string Transaction::Close() {
  // Uploaded files go with the transaction: nothing is left behind in the
  // upload directory.
  for (const auto& path : vars_.FilesTmpNames()->Get("")) ::unlink(path.c_str());
  // Has to follow the unlink loop, which reads its paths from these variables, and comes before
  // the buffers are reset because arguments may be views of the body's memory.
  vars_.Reset();
  std::vector<std::string> errors;
  if (std::string e = requestBody_.Reset(); !e.empty()) errors.push_back(e);
  if (std::string e = responseBody_.Reset(); !e.empty()) errors.push_back(e);
  if (logger_.Enabled(debuglog::LevelDebug)) {
    auto ev = logger_.Debug();
    // The interruption is still there to be logged, as Close leaves it for the next Prepare to
    // clear.
    ev.Bool("is_interrupted", interruption_.has_value());
    if (interruption_) ev.Int("status", interruption_->Status).Int("rule_id", interruption_->RuleID);
    ev.Msg("Transaction finished");
  }
  std::string result;
  // There is at most one error from either buffer, so these two cases cover every failure; an
  // empty result means both resets succeeded.
  if (errors.size() == 1) result = "transaction close failed: " + errors[0];
  if (errors.size() == 2) result = "transaction close failed:\n- " + errors[0] + "\n- " + errors[1];
  // Must be the last use of the object, since another exchange may take it from the pool straight
  // away; result is a local and unaffected.
  waf_->Release(this);
  return result;
}

}  // namespace brackwin::brackwinwaf
