// A lenient JSON walk: the body is not validated, and a malformed body
// yields whatever members were read before the fault. Only nesting past
// kMaxNestingDepth is reported, so a hostile body cannot exhaust the stack.
#include <cctype>
#include <cstdint>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/strings/utf8.h"

namespace brackwin::bodyprocessors {
namespace {

class Walker {
 public:
  Walker(std::string_view text, collection::Map& target) : s_(text), target_(target) {}

  // Flattens the document; returns the nesting error, if any.
  std::string Run() {
    Ws();
    if (pos_ >= s_.size()) return {};
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      Value("json", 0);
    } else {
      // A bare value counts as a one-element array.
      if (Value("json.0", 0)) target_.SetIndex("json", 0, "1");
    }
    return error_;
  }

 private:
  void Ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Eat(char c) {
    Ws();
    if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
    return false;
  }

  // Reads a string at pos_ (which holds '"'); false when unterminated.
  bool String(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo = 0;
            if (Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          strings::AppendRune(out, cp);
          break;
        }
        default: out += e;  // \" \\ \/ and anything else as written
      }
    }
    return false;
  }
  bool Hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Flattens one value under `key`; false stops the walk.
  bool Value(const std::string& key, int depth) {
    Ws();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxNestingDepth) {
        error_ = "json: nesting deeper than " + std::to_string(kMaxNestingDepth);
        return false;
      }
      ++pos_;
      return c == '{' ? Object(key, depth + 1) : Array(key, depth + 1);
    }
    if (c == '"') {
      std::string v;
      if (!String(v)) return false;
      target_.SetIndex(key, 0, v);
      return true;
    }
    if (s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      target_.SetIndex(key, 0, "");
      return true;
    }
    // Numbers, true and false as written.
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                s_[pos_] == '+' || s_[pos_] == '.'))
      ++pos_;
    if (pos_ == start) return false;
    std::string_view lit = s_.substr(start, pos_ - start);
    bool number = lit[0] == '-' || std::isdigit(static_cast<unsigned char>(lit[0]));
    if (!number && lit != "true" && lit != "false") return false;
    target_.SetIndex(key, 0, lit);
    return true;
  }

  bool Object(const std::string& key, int depth) {
    if (Eat('}')) return true;
    for (;;) {
      Ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string name;
      if (!String(name) || !Eat(':')) return false;
      if (!Value(key + "." + name, depth)) return false;
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  bool Array(const std::string& key, int depth) {
    size_t count = 0;
    bool ok = true;
    if (!Eat(']')) {
      for (;;) {
        if (!Value(key + "." + std::to_string(count), depth)) {
          ok = false;
          break;
        }
        ++count;
        if (Eat(',')) continue;
        ok = Eat(']');
        break;
      }
    }
    if (count > 0) target_.SetIndex(key, 0, std::to_string(count));
    return ok;
  }

  std::string_view s_;
  size_t pos_ = 0;
  collection::Map& target_;
  std::string error_;
};

class JSON final : public plugintypes::BodyProcessor {
 public:
  std::string ProcessRequest(Reader& body, brackwinwaf::TransactionVariables& vars,
                             const plugintypes::BodyProcessorOptions&) override {
    return Process(body, *vars.ArgsPost());
  }
  std::string ProcessResponse(Reader& body, brackwinwaf::TransactionVariables& vars,
                              const plugintypes::BodyProcessorOptions&) override {
    return Process(body, *vars.ResponseArgs());
  }

 private:
  static std::string Process(Reader& body, collection::Map& target) {
    std::string text;
    if (std::string err = ReadAll(body, text); !err.empty()) return err;
    return Walker(text, target).Run();
  }
};

}  // namespace

std::unique_ptr<plugintypes::BodyProcessor> NewJSON() { return std::make_unique<JSON>(); }

}  // namespace brackwin::bodyprocessors
