// setvar: writes, increments, decrements or removes a TX variable.
#include <limits>
#include <memory>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/experimental/plugins/macro/macro.h"
#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/actions/action_util.h"
#include "brackwin/internal/actions/registry_rows.h"
#include "brackwin/internal/collections/collection.h"
#include "brackwin/internal/operators/text_util.h"
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin::actions {
namespace {

using plugintypes::ActionType;
using plugintypes::RuleMetadata;
using plugintypes::TransactionState;

// Counters never wrap: they stop at the ends of the 64-bit range.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Lower-cases `key` into `out`: ASCII byte by byte in place, anything
// else through the Unicode mapping (which lowers ASCII the same way).
void LowerInto(std::string_view key, std::string& out) {
  out.resize(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (static_cast<unsigned char>(c) >= 0x80) return strings::ToLowerInto(key, out);
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

class SetVarAction final : public plugintypes::Action {
 public:
  std::string Init(RuleMetadata&, std::string_view data) override {
    if (data.empty()) return std::string(kErrMissingArguments);
    if (data.front() == '!') {
      is_remove_ = true;
      data.remove_prefix(1);
    }
    std::string_view target = data;
    std::string_view value;
    bool has_value = false;
    if (size_t eq = data.find('='); eq != std::string_view::npos) {
      target = data.substr(0, eq);
      value = data.substr(eq + 1);
      has_value = true;
    }
    std::string_view name = target;
    std::string_view key;
    if (size_t dot = target.find('.'); dot != std::string_view::npos) {
      name = target.substr(0, dot);
      key = target.substr(dot + 1);
    }
    if (strings::ToUpperForLookup(name) != "TX") return "invalid arguments, expected collection TX";
    if (operators::TrimSpace(key).empty()) return "invalid arguments, expected syntax TX.{key}={value}";
    collection_ = variables::Parse(name).value;
    auto k = macro::NewMacro(key);
    if (!k.ok()) return k.error;
    key_ = std::move(k.value);
    if (IsLiteral(*key_)) {
      LowerInto(key_->Tokens().front().text, literal_key_lower_);
      key_is_literal_ = true;
      // Looked up with the hash made here, where the key is already in the
      // form the collection looks it up in (any key but odd Unicode).
      if (collection::LookupForm(literal_key_lower_) == literal_key_lower_) {
        literal_key_hashed_ = true;
        literal_key_hash_ = collection::KeyHash(literal_key_lower_);
      }
    }
    if (has_value) {
      auto v = macro::NewMacro(value);
      if (!v.ok()) return v.error;
      value_ = std::move(v.value);
      value_is_literal_ = IsLiteral(*value_);
    }
    return {};
  }

  [[gnu::flatten]] void Evaluate(const RuleMetadata& rule, TransactionState& tx) override {
    const debuglog::Logger& log = tx.DebugLogger();
    // Reused buffers: setvar runs for most matches of most rules.
    thread_local std::string key_buf, key_lower, value_buf;
    // Literal keys and values (most of them) are taken as compiled.
    std::string_view key =
        key_is_literal_ ? std::string_view(key_->Tokens().front().text) : key_->Expand(tx, key_buf);
    // An expanded value is copied out of the variables, which the write
    // below changes.
    std::string_view value;
    if (value_is_literal_) {
      value = value_->Tokens().front().text;
    } else if (value_) {
      std::string_view v = value_->Expand(tx, value_buf);
      if (v.data() != value_buf.data()) value_buf.assign(v);
      else value_buf.resize(v.size());
      value = value_buf;
    }
    if (log.Enabled(debuglog::LevelDebug)) {
      log.Debug().Str("var_key", key).Str("var_value", value).Int("rule_id", rule.ID()).Msg("Action evaluated");
    }
    if (!key_is_literal_) LowerInto(key, key_lower);
    const std::string& lower = key_is_literal_ ? literal_key_lower_ : key_lower;

    collection::Collection* c = tx.Collection(collection_);
    collection::Map* col = c ? c->AsMap() : nullptr;
    if (col == nullptr) {
      log.Error().Msg("collection in setvar is not a map");
      return;
    }
    if (is_remove_) {
      col->Remove(lower);
      return;
    }
    const bool hashed = key_is_literal_ && literal_key_hashed_;
    auto set = [&](std::string_view v) {
      if (hashed) {
        col->SetOneLookupKey(lower, literal_key_hash_, v);
      } else {
        col->SetOne(lower, v);
      }
    };
    if (value.empty()) {
      set("");
      return;
    }
    if (value.front() != '+' && value.front() != '-') {
      set(value);
      return;
    }
    // Only arithmetic reads the current value, in place: it is parsed (and
    // logged) before the write below changes the map.
    std::string_view current;
    if (!(hashed ? col->GetFirstLookupKey(lower, literal_key_hash_, &current) : col->GetFirst(lower, &current)))
      current = std::string_view("", 0);
    std::string err;
    if (value.front() == '+') {
      int64_t inc = 0;
      std::string_view rest = value.substr(1);
      if (!rest.empty() && !ParseInt(rest, &inc, &err)) {
        log.Error().Str("var_value", value).Int("rule_id", rule.ID()).Err(err).Msg("Invalid value");
        return;
      }
      int64_t cur = 0;
      if (!current.empty() && !ParseInt(current, &cur, &err)) {
        log.Error().Str("var_key", current).Int("rule_id", rule.ID()).Err(err).Msg("Invalid value");
        return;
      }
      set(std::to_string(SaturatingAdd(cur, inc)));
      return;
    }
    if (value.front() == '-') {
      int64_t dec = 0;
      if (!ParseInt(value.substr(1), &dec, &err)) dec = 0;
      int64_t cur;
      if (!ParseInt(current, &cur, &err)) return;
      set(std::to_string(SaturatingSub(cur, dec)));
      return;
    }
  }

  ActionType Type() const override { return ActionType::Nondisruptive; }

 private:
  // One piece of literal text, no reference.
  static bool IsLiteral(const macro::Macro& m) {
    return m.Tokens().size() == 1 && m.Tokens().front().variable == variables::Unknown;
  }

  std::shared_ptr<const macro::Macro> key_;
  std::shared_ptr<const macro::Macro> value_;  // null: "setvar:tx.flag"
  bool key_is_literal_ = false;
  std::string literal_key_lower_;  // the literal key, lower-cased
  bool literal_key_hashed_ = false;  // literal_key_lower_ is its lookup form
  size_t literal_key_hash_ = 0;      // and this its KeyHash
  bool value_is_literal_ = false;
  variables::RuleVariable collection_ = variables::Unknown;
  bool is_remove_ = false;
};

}  // namespace

ActionPtr NewSetVar() { return std::make_shared<SetVarAction>(); }

}  // namespace brackwin::actions
