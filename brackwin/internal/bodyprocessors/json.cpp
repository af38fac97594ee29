// A lenient JSON walk: the body is not validated, and a malformed body
// yields whatever members were read before the fault. Only nesting past
// kMaxNestingDepth is reported, so a hostile body cannot exhaust the stack.
#include <cctype>
#include <charconv>
#include <cstdint>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/strings/utf8.h"

namespace brackwin::bodyprocessors {
namespace {

// Keys are built in one buffer that grows and shrinks with the nesting,
// and a string without escapes is handed on as a view of the body, so the
// walk itself allocates nothing per member.
class Walker {
 public:
  // Strings and literals of `text` inside `lasting` are stored as views.
  Walker(std::string_view text, std::string_view lasting, collections::Map& target)
      : s_(text), lasting_(lasting), target_(target) {}

  // Flattens the document; returns the nesting error, if any.
  std::string Run() {
    Ws();
    if (pos_ >= s_.size()) return {};
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      key_.assign("json");
      Value(0);
    } else {
      // A bare value counts as a one-element array.
      key_.assign("json.0");
      if (Value(0)) target_.SetIndex("json", 0, "1");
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

  // Reads a string at pos_ (which holds '"') into `out`: a view of the
  // body when the string has no escape, else of `buf`, which holds it
  // decoded. False when unterminated.
  bool String(std::string& buf, std::string_view& out) {
    const size_t start = ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') break;
      ++pos_;
    }
    if (pos_ >= s_.size()) return false;
    buf.assign(s_.substr(start, pos_ - start));
    if (!Unescape(buf)) return false;
    out = buf;
    return true;
  }
  // Decodes the rest of a string from pos_ onto `out`.
  bool Unescape(std::string& out) {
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

  // Flattens one value under the key in key_; false stops the walk.
  bool Value(int depth) {
    Ws();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxNestingDepth) {
        error_ = "json: nesting deeper than " + std::to_string(kMaxNestingDepth);
        return false;
      }
      ++pos_;
      return c == '{' ? Object(depth + 1) : Array(depth + 1);
    }
    if (c == '"') {
      std::string_view v;
      if (!String(value_, v)) return false;
      target_.SetIndexLasting(key_, 0, v, lasting_);
      return true;
    }
    if (s_.substr(pos_, 4) == "null") {
      pos_ += 4;
      target_.SetIndex(key_, 0, "");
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
    target_.SetIndexLasting(key_, 0, lit, lasting_);
    return true;
  }

  // A member or element key: key_ with "." and `name` appended, taken off
  // again when it goes out of scope.
  class Child {
   public:
    Child(std::string& key, std::string_view name) : key_(key), size_(key.size()) {
      key_.push_back('.');
      key_.append(name);
    }
    ~Child() { key_.resize(size_); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

   private:
    std::string& key_;
    size_t size_;
  };

  bool Object(int depth) {
    if (Eat('}')) return true;
    for (;;) {
      Ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string_view name;
      if (!String(name_, name) || !Eat(':')) return false;
      {
        Child member(key_, name);
        if (!Value(depth)) return false;
      }
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  bool Array(int depth) {
    size_t count = 0;
    bool ok = true;
    char digits[24];
    if (!Eat(']')) {
      for (;;) {
        {
          const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
          Child element(key_, std::string_view(digits, static_cast<size_t>(end - digits)));
          if (!Value(depth)) {
            ok = false;
            break;
          }
        }
        ++count;
        if (Eat(',')) continue;
        ok = Eat(']');
        break;
      }
    }
    if (count > 0) {
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
      target_.SetIndex(key_, 0, std::string_view(digits, static_cast<size_t>(end - digits)));
    }
    return ok;
  }

  std::string_view s_;
  std::string_view lasting_;
  size_t pos_ = 0;
  collections::Map& target_;
  std::string key_;    // the flattened key of the value being read
  std::string name_;   // a member name with escapes, decoded
  std::string value_;  // a string value with escapes, decoded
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
  static std::string Process(Reader& body, collections::Map& target) {
    std::string storage;
    std::string_view text, lasting;
    if (body.LastingView(&text)) {
      lasting = text;
    } else if (std::string err = ReadView(body, storage, &text); !err.empty()) {
      return err;
    }
    return Walker(text, lasting, target).Run();
  }
};

}  // namespace

std::unique_ptr<plugintypes::BodyProcessor> NewJSON() { return std::make_unique<JSON>(); }

}  // namespace brackwin::bodyprocessors
