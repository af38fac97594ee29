/*
 * Compiles rule text into a list of tokens and expands that list against a transaction. NewMacro
 * scans the text once, switching between literal text and the inside of %{...}, and resolves
 * variable names and key forms there, so that expansion does no parsing. Expand hands each token
 * to ExpandToken, which picks the lookup by the kind of collection and falls back to the token's
 * own text. Expansion writes only to strings the caller owns, never to the macro.
 */
#include "brackwin/experimental/plugins/macro/macro.h"

#include "brackwin/experimental/plugins/plugintypes/transaction_state.h"
#include "brackwin/internal/collections/collection.h"
#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"

namespace brackwin::macro {
namespace {

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Leaves `variable` at Unknown, which is what marks a token as literal during expansion.
Macro::Token LiteralToken(std::string text) {
  Macro::Token t;
  t.text = std::move(text);
  return t;
}

}  // namespace

types::Result<std::unique_ptr<Macro>> NewMacro(std::string_view text) {
  types::Result<std::unique_ptr<Macro>> r;
  if (text.empty()) {
    r.error = "empty data";
    return r;
  }
  auto m = std::make_unique<Macro>(Macro::Key());
  m->original_.assign(text);
  std::string buf;
  bool in_macro = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_macro) {
      if (c == '%' && i + 1 < text.size() && text[i + 1] == '{') {
        // Empty literals are not stored, so "%{tx.a}" stays a single token and Expand can return
        // its value without assembling.
        if (!buf.empty()) m->tokens_.push_back(LiteralToken(std::move(buf)));
        buf.clear();
        in_macro = true;
        ++i;  // skip the brace
        continue;
      }
      buf.push_back(c);
      continue;
    }
    if (c == '}') {
      std::string_view whole = buf;
      size_t dot = whole.find('.');
      std::string_view name = whole.substr(0, dot);
      auto v = variables::Parse(name);
      if (!v.ok()) {
        r.error = "unknown variable " + strings::Quote(name);
        return r;
      }
      // Only the first dot separates: "tx.x.y" gives the key "x.y". These strings must be built
      // before `buf` is moved below, since `whole` and `name` are views into it.
      std::string key = dot == std::string_view::npos ? std::string() : strings::ToLower(whole.substr(dot + 1));
      std::string lookup_key = collection::LookupForm(key);
      const size_t key_hash = collection::KeyHash(lookup_key);
      m->tokens_.push_back({std::move(buf), v.value, std::move(key), std::move(lookup_key), key_hash});
      buf.clear();
      in_macro = false;
      continue;
    }
    if (IsNameByte(c)) {
      buf.push_back(c);
      // A name byte at the very end means that the closing brace never came.
      if (i + 1 == text.size()) {
        r.error = "malformed variable: no closing braces";
        return r;
      }
      continue;
    }
    r.error = "malformed variable starting with " + strings::Quote("%{" + buf + c);
    return r;
  }
  if (!buf.empty()) m->tokens_.push_back(LiteralToken(std::move(buf)));
  r.value = std::move(m);
  return r;
}

std::string_view Macro::ExpandToken(const Token& t, plugintypes::TransactionState& tx,
                                    std::string& scratch) const {
  if (t.variable == variables::Unknown) return t.text;
  collection::Collection* c = tx.Collection(t.variable);
  if (c == nullptr) return t.text;
  // AsMap and AsKeyed answer what a dynamic_cast would, for less.
  if (auto* map = c->AsMap()) {
    // Uses the form and hash computed at compile time, so no key is folded or hashed here.
    std::string_view v;
    return map->GetFirstLookupKey(t.lookup_key, t.key_hash, &v) ? v : std::string_view(t.text);
  }
  if (auto* keyed = c->AsKeyed()) {
    auto values = keyed->Get(t.key);
    if (values.empty()) return t.text;
    // The values are a local copy, so the first is moved to `scratch` to keep the returned view
    // alive.
    scratch = std::move(values.front());
    return scratch;
  }
  // A single value counts as found even when empty, and any key is ignored.
  if (auto* single = dynamic_cast<const collection::Single*>(c)) return single->Get();
  auto all = c->FindAll();
  if (all.empty()) return t.text;
  scratch = std::move(all.front().Value_);
  return scratch;
}

[[gnu::flatten]] std::string_view Macro::Expand(plugintypes::TransactionState& tx, std::string& buffer) const {
  // Here `buffer` serves only as scratch and is not cleared, so callers must read the returned
  // view, not the buffer.
  if (tokens_.size() == 1) return ExpandToken(tokens_[0], tx, buffer);
  buffer.clear();
  std::string scratch;
  // Each piece is appended before the next call, which may overwrite `scratch`.
  for (const auto& t : tokens_) buffer.append(ExpandToken(t, tx, scratch));
  return buffer;
}

std::string Macro::Expand(plugintypes::TransactionState& tx) const {
  std::string buffer;
  return std::string(Expand(tx, buffer));
}

}  // namespace brackwin::macro
