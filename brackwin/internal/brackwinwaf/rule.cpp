/*
 * Builds up a rule piece by piece as its definition is read, working out in advance what
 * evaluation would otherwise compute for each value. Targets get a compiled or hashed key,
 * operators a flag saying whether a miss can be reused, and transformation steps get ids under
 * which their results are cached. Changing targets, transformations or the operator first calls
 * DropScreens, since screenings and hot data are derived from them; adding an action does not.
 * NumberTargets runs over finished targets, because a later exclusion resets their numbers.
 */
#include "brackwin/internal/brackwinwaf/rule.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"

namespace brackwin::brackwinwaf {
namespace {

// A two-way numbering of chains: keys[id] is the chain's text and ids maps that text back to its
// id. Both start with the empty chain as 0 and must grow together under mu. Entries are never
// removed, so an id stays valid for the life of the process.
struct ChainIds {
  std::mutex mu;
  std::vector<std::string> keys{""};
  std::unordered_map<std::string, int> ids{{"", 0}};
};

ChainIds& Chains() {
  static ChainIds chains;
  return chains;
}

// The ids of chain suffixes (RuleTransformationParams::SuffixID), kept
// apart so that they take no number from the chain ids.
ChainIds& Suffixes() {
  static ChainIds suffixes;
  return suffixes;
}

// Extends chain `current` by one step and returns the id of the result, making one if the text is
// new. In a fresh table, 0 with "lowercase" gives "+lowercase" as 1, and 1 with "urlDecode" gives
// "+lowercase+urlDecode" as 2. An id out of range counts as the empty chain.
int ChainID(ChainIds& c, int current, std::string_view name) {
  std::lock_guard<std::mutex> lock(c.mu);
  std::string key = current >= 0 && size_t(current) < c.keys.size() ? c.keys[current] : std::string();
  key.push_back('+');
  key.append(name);
  auto it = c.ids.find(key);
  if (it != c.ids.end()) return it->second;
  int id = static_cast<int>(c.keys.size());
  // Copied here before the next line moves the key away.
  c.keys.push_back(key);
  c.ids.emplace(std::move(key), id);
  return id;
}

std::atomic<uint64_t>& Epoch() {
  static std::atomic<uint64_t> epoch{0};
  return epoch;
}

// The size test leaves "//" a plain key, as there is no expression between its slashes.
bool IsRxKey(std::string_view key) {
  return key.size() > 2 && key.front() == '/' && key.back() == '/';
}

}  // namespace

void Rule::DropScreens() {
  hot_ = nullptr;
  hot_block_.reset();
  if (Screens_.empty()) return;
  Screens_.clear();
  // Reached only when there were screenings to lose, so building a rule that has none yet does not
  // move the epoch.
  Epoch().fetch_add(1, std::memory_order_relaxed);
}

uint64_t Rule::ScreensEpoch() { return Epoch().load(std::memory_order_relaxed); }

int TransformationChainID(int current, std::string_view name) { return ChainID(Chains(), current, name); }

std::shared_ptr<const re2::RE2> CompileKeyRx(std::string_view key, std::string* error) {
  if (!IsRxKey(key)) return nullptr;
  std::string_view inner = key.substr(1, key.size() - 2);
  RE2::Options opts;
  opts.set_log_errors(false);
  // Collection keys are stored and compared lower-cased, so an expression
  // written in capitals (TX:/MULTIPART_HEADERS_CONTENT_TYPES_*/) must
  // ignore case or it could never select anything.
  opts.set_case_sensitive(false);
  auto re = std::make_shared<RE2>(re2::StringPiece(inner.data(), inner.size()), opts);
  if (!re->ok()) {
    *error = "error parsing regexp: " + re->error();
    return nullptr;
  }
  return re;
}

std::string Rule::AddVariable(variables::RuleVariable variable, std::string_view key, bool count) {
  DropScreens();
  std::string error;
  auto rx = CompileKeyRx(key, &error);
  if (!error.empty()) return error;
  RuleVariableParams p;
  p.Count = count;
  p.Variable = variable;
  // An expression's text is kept without its slashes: "/^ID/" gives "^id", while the compiled form
  // comes from the text as written.
  p.KeyStr = strings::ToLower(rx ? key.substr(1, key.size() - 2) : key);
  if (rx) {
    p.KeyRxFilter = collection::KeyPrefilter(key.substr(1, key.size() - 2));
  } else if (!p.KeyStr.empty()) {
    p.KeyPrepared = true;
    p.KeyLookup = collection::LookupForm(p.KeyStr);
    p.KeyHash = collection::KeyHash(p.KeyLookup);
  }
  // Moved last, because the tests above still read rx.
  p.KeyRx = std::move(rx);
  variables_.push_back(std::move(p));
  return {};
}

namespace {

// Writes the length before the text, "ab" as "2:ab", so that joined keys cannot run together and
// make two different targets look alike.
void AppendSized(std::string& out, std::string_view text) {
  out.append(std::to_string(text.size())).push_back(':');
  out.append(text);
}

}  // namespace

void Rule::NumberTargets(std::unordered_map<std::string, int>& numbers) {
  // The hot data holds the numbers the rule had.
  hot_ = nullptr;
  hot_block_.reset();
  std::string kind;
  for (auto& v : variables_) {
    v.Number = -1;
    // Values rules write are copied out, and a count is made anew: neither
    // is worth keeping, but for TX, which many rules read between writes.
    if (v.Count || (collection::ChangesUnderRules(v.Variable) && v.Variable != variables::Tx)) continue;
    kind.clear();
    // The letter keeps the expression "/id/" apart from the plain key "id", whose KeyStr is the
    // same.
    kind.append(std::to_string(static_cast<int>(v.Variable))).push_back(v.KeyRx ? 'r' : 's');
    AppendSized(kind, v.KeyStr);
    for (const auto& ex : v.Exceptions) {
      kind.push_back(ex.KeyRx ? 'r' : 's');
      AppendSized(kind, ex.KeyStr);
    }
    // A new kind takes the map's size before insertion as its number, so numbers run from 0
    // without gaps; a known kind keeps the number it has.
    v.Number = numbers.try_emplace(kind, static_cast<int>(numbers.size())).first->second;
  }
  if (Chain) Chain->NumberTargets(numbers);
}

std::string Rule::AddVariableNegation(variables::RuleVariable variable, std::string_view key) {
  DropScreens();
  std::string error;
  auto rx = CompileKeyRx(key, &error);
  if (!error.empty()) return error;
  // Unlike a target's KeyStr, an exception's keeps the slashes of an expression.
  RuleVariableException ex{strings::ToLower(key), rx,
                           rx ? collection::KeyPrefilter(key.substr(1, key.size() - 2)) : collection::KeyPrefilter()};
  for (auto& v : variables_) {
    if (v.Variable != variable) continue;
    v.Exceptions.push_back(ex);
    v.Number = -1;  // no longer like the targets it was numbered with
  }
  return {};
}

std::string Rule::AddAction(std::string_view name, std::shared_ptr<plugintypes::Action> action) {
  const auto type = action ? action->Type() : plugintypes::ActionType::Metadata;
  const bool disruptive = action && type == plugintypes::ActionType::Disruptive;
  has_disruptive_ = has_disruptive_ || disruptive;
  // pass lets the transaction go on, and so does a block that no default
  // action replaced: a match of such a rule denies nothing.
  stops_ = stops_ || (disruptive && name != "pass" && name != "block");
  const auto at = static_cast<uint32_t>(actions_.size());
  // The raw pointer stays good when actions_ grows, since the entry added below shares ownership
  // of the action object itself.
  if (action && type == plugintypes::ActionType::Nondisruptive) match_actions_.push_back({action.get(), at, type});
  if (action && (type == plugintypes::ActionType::Flow || disruptive)) rule_actions_.push_back({action.get(), at, type});
  actions_.push_back({std::string(name), std::move(action), type});
  return {};
}

std::string Rule::AddTransformation(std::string_view name, transformations::Transformation fn) {
  DropScreens();
  if (fn == nullptr || name.empty()) {
    return "invalid transformation " + strings::Quote(name) + " not found";
  }
  // Each earlier step's suffix now ends with the new step too. Adding urlDecode after lowercase
  // turns the first step's suffix from "+lowercase" into "+lowercase+urlDecode", and the new step
  // starts with "+urlDecode".
  for (auto& t : transformations_) t.SuffixID = ChainID(Suffixes(), t.SuffixID, name);
  const transformations::TransformationReach reach = transformations::ReachOf(fn);
  transformations_.push_back({std::string(name), fn, reach, ChainID(Suffixes(), 0, name)});
  transformationsID_ = TransformationChainID(transformationsID_, name);
  chain_triggers_ |= reach.triggers;
  chain_blockers_ = chain_blockers_ || reach.blockers != 0;
  return {};
}

void Rule::ClearTransformations() {
  DropScreens();
  transformations_.clear();
  transformationsID_ = 0;
  chain_triggers_ = 0;
  chain_blockers_ = false;
}

void Rule::SetOperator(std::shared_ptr<const operators::Operator> op, std::string_view name,
                       std::string_view data) {
  DropScreens();
  auto p = std::make_unique<RuleOperatorParams>();
  p->Operator = std::move(op);
  p->Function.assign(name);
  p->Data.assign(data);
  p->Negation = !name.empty() && name.front() == '!';
  // For a negated operator, a miss of the rule is a match of the operator, so nothing known about
  // operator misses applies and the flag stays false.
  if (!p->Negation) {
    std::string_view f = name;
    if (!f.empty() && f.front() == '@') f.remove_prefix(1);
    p->PureOnMiss = f == "rx" || f == "pm" || f == "pmFromFile" || f == "pmFromDataset" || f == "detectSQLi" ||
                    f == "detectXSS" || f == "validateByteRange" || f == "validateUrlEncoding" ||
                    f == "validateUtf8Encoding";
  }
  operator_ = std::move(p);
}

}  // namespace brackwin::brackwinwaf
