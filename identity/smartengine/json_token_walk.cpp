/*
 * Finds the first key repeated inside one JSON object while reading the text as a token stream.
 * checkJSON holds the open containers as a stack of frames and asks TokenReader two things for the
 * innermost one: More(), whether something other than a closing follows, and Next(), which checks
 * the grammar and returns the token. The path, the key list and the key sets are shared by the
 * frames and cut back when a container closes, so they behave as stacks too. Key views point into
 * the body or into unquoted copies that live until the walk ends.
 */
#include "identity/smartengine/json_token_walk.h"

#include <charconv>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "identity/smartengine/utf8.h"

namespace dorrik {
namespace {

// The streaming decoder's position in the grammar.
enum class State : uint8_t {
  TopValue,
  // The start states accept a closing bracket, while ArrayValue and ObjectKey, reached by a comma,
  // do not; this is what rejects [1,] and {"a":1,}.
  ArrayStart,
  ArrayValue,
  ArrayComma,
  ObjectStart,
  ObjectKey,
  ObjectColon,
  ObjectValue,
  ObjectComma,
};

enum class Tok : uint8_t { ArrayOpen, ArrayClose, ObjectOpen, ObjectClose, Key, Scalar, Error };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Names one byte, not a whole character, for an error message: 0xC3 becomes '\xc3', which keeps
// the message printable ASCII.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    static const char* hex = "0123456789abcdef";
    std::string s = "'\\x";
    s.push_back(hex[static_cast<unsigned char>(c) >> 4]);
    s.push_back(hex[static_cast<unsigned char>(c) & 15]);
    s.push_back('\'');
    return s;
  }
  return std::string("'") + c + "'";
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i], or -1.
int32_t U4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = Hex(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text of a key's contents (between its quotes, already checked):
// escapes resolved, surrogate pairs joined, bad UTF-8 and lone surrogates
// as U+FFFD.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      const char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        case 'u': {
          char32_t r = static_cast<char32_t>(U4(s, i));
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int32_t r2 = U4(s, i);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          }
          utf8::Append(out, r);
          continue;
        }
        default: out.push_back(e); i += 2; continue;  // '"', '\\', '/'
      }
    }
    const utf8::Decoded d = utf8::DecodeAt(s, i);
    // One byte is replaced and skipped, so the loop advances even over bytes that do not decode.
    if (d.len == 0) {
      utf8::Append(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

class TokenReader {
 public:
  explicit TokenReader(std::string_view s) : s_(s) {}

  // Whether another element or member follows: the next character other
  // than white space exists and closes nothing.
  bool More() {
    // True does not mean that a well-formed element follows: a comma counts as more, so [1,]
    // passes here and fails in Next(). False at the end of the text or at the wrong bracket is
    // likewise left for Next() to report.
    SkipSpace();
    return p_ < s_.size() && s_[p_] != ']' && s_[p_] != '}';
  }

  // The next token; for a key, `key` views its contents (quotes removed)
  // and `plain` says whether they need no unquoting.
  Tok Next() {
    for (;;) {
      SkipSpace();
      if (p_ >= s_.size()) return Fail("the JSON text ends before its value");
      const char c = s_[p_];
      switch (c) {
        case '[':
        case '{':
          if (!ValueAllowed()) return TokenError(c);
          ++p_;
          // Saves the state in which the container's value started. Pop() restores it and
          // ValueEnd() moves it on, so after the inner ] of [[]] the outer array stands at
          // ArrayComma and may close.
          stack_.push_back(state_);
          state_ = c == '[' ? State::ArrayStart : State::ObjectStart;
          return c == '[' ? Tok::ArrayOpen : Tok::ObjectOpen;
        case ']':
          if (state_ != State::ArrayStart && state_ != State::ArrayComma) return TokenError(c);
          ++p_;
          Pop();
          return Tok::ArrayClose;
        case '}':
          if (state_ != State::ObjectStart && state_ != State::ObjectComma) return TokenError(c);
          ++p_;
          Pop();
          return Tok::ObjectClose;
        case ':':
          if (state_ != State::ObjectColon) return TokenError(c);
          ++p_;
          state_ = State::ObjectValue;
          continue;
        case ',':
          if (state_ == State::ArrayComma) {
            ++p_;
            state_ = State::ArrayValue;
            continue;
          }
          if (state_ == State::ObjectComma) {
            ++p_;
            state_ = State::ObjectKey;
            continue;
          }
          return TokenError(c);
        case '"':
          // A quote opens a key or a value, and the state decides which. Where neither fits, as
          // after a key without its colon, ValueAllowed() below refuses it.
          if (state_ == State::ObjectStart || state_ == State::ObjectKey) {
            if (!ScanString()) return Tok::Error;
            state_ = State::ObjectColon;
            return Tok::Key;
          }
          [[fallthrough]];
        default:
          if (!ValueAllowed()) return TokenError(c);
          if (!ScanScalar()) return Tok::Error;
          ValueEnd();
          return Tok::Scalar;
      }
    }
  }

  // String values go through ScanString() too and overwrite this, so it must be taken before the
  // next call of Next().
  std::string_view key;
  bool plain = true;
  std::string error;

 private:
  void SkipSpace() {
    while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
  }
  bool ValueAllowed() const {
    return state_ == State::TopValue || state_ == State::ArrayStart || state_ == State::ArrayValue ||
           state_ == State::ObjectValue;
  }
  void ValueEnd() {
    if (state_ == State::ArrayStart || state_ == State::ArrayValue) state_ = State::ArrayComma;
    else if (state_ == State::ObjectValue) state_ = State::ObjectComma;
  }
  void Pop() {
    state_ = stack_.back();
    stack_.pop_back();
    ValueEnd();
  }
  Tok Fail(std::string message) {
    error = std::move(message);
    return Tok::Error;
  }
  Tok TokenError(char c) {
    const char* context = " where a value should start";
    switch (state_) {
      case State::ArrayComma: context = " after a list element"; break;
      case State::ObjectKey: context = " where an object key should start"; break;
      case State::ObjectColon: context = " after an object key"; break;
      case State::ObjectComma: context = " after an object member"; break;
      default: break;
    }
    return Fail("unexpected character " + QuoteChar(c) + context);
  }
  bool ScanError(const char* context) {
    if (p_ >= s_.size()) error = "the JSON text ends early";
    else error = "unexpected character " + QuoteChar(s_[p_]) + context;
    return false;
  }

  // A string at s_[p_] == '"'; leaves p_ after its closing quote.
  bool ScanString() {
    const size_t start = ++p_;
    bool plain_text = true;
    while (p_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        key = s_.substr(start, p_ - start);
        plain = plain_text;
        ++p_;
        return true;
      }
      if (c == '\\') {
        plain_text = false;
        ++p_;
        if (p_ >= s_.size()) return ScanError("");
        const char e = s_[p_];
        if (e == 'u') {
          // Leaves p_ on the last hex digit; the shared step below moves past it. Whether
          // surrogates pair up is left to Unquote().
          for (int k = 0; k < 4; ++k) {
            ++p_;
            if (p_ >= s_.size() || Hex(s_[p_]) < 0) return ScanError(" in a \\u escape");
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return ScanError(" in a string escape");
        }
        ++p_;
        continue;
      }
      if (c < 0x20) return ScanError(" in a string");
      // Bytes beyond ASCII may be bad UTF-8, which has to be replaced before keys are compared.
      if (c >= 0x80) plain_text = false;
      ++p_;
    }
    return ScanError("");
  }

  bool Digit() const { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; }
  void Digits() {
    while (Digit()) ++p_;
  }

  bool ScanNumber() {
    if (s_[p_] == '-') {
      ++p_;
      if (!Digit()) return ScanError(" in a number");
    }
    // A leading zero stands alone: in [01] the number ends after 0 and the 1 is refused as the
    // next token. Digits are checked but not converted.
    if (s_[p_] == '0') ++p_;
    else Digits();
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (!Digit()) return ScanError(" after the decimal point of a number");
      Digits();
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!Digit()) return ScanError(" in the exponent of a number");
      Digits();
    }
    return true;
  }

  bool ScanLiteral(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++p_) {
      if (p_ >= s_.size() || s_[p_] != word[k]) {
        if (k == 0) return ScanError(" where a value should start");
        // For [tru] the message reads: unexpected character ']' in the literal true (expecting
        // 'e'). ScanError() copies the text before the temporary string is destroyed.
        return ScanError((std::string(" in the literal ") + std::string(word) + " (expecting " + QuoteChar(word[k]) +
                          ")").c_str());
      }
    }
    return true;
  }

  bool ScanScalar() {
    const char c = s_[p_];
    if (c == '"') return ScanString();
    if (c == '-' || (c >= '0' && c <= '9')) return ScanNumber();
    if (c == 't') return ScanLiteral("true");
    if (c == 'f') return ScanLiteral("false");
    if (c == 'n') return ScanLiteral("null");
    return ScanError(" where a value should start");
  }

  std::string_view s_;
  size_t p_ = 0;
  State state_ = State::TopValue;
  std::vector<State> stack_;
};

// One open array or object.
struct Frame {
  bool array = false;
  uint32_t index = 0;       // the next element's position
  size_t pathLen = 0;       // the path of the container itself
  size_t keysBegin = 0;     // its keys in the shared key list
  int32_t set = -1;         // its key set, once it has many keys
};

constexpr size_t kLinearKeys = 16;

void Extend(std::string& path, std::string_view part) {
  if (!path.empty()) path.push_back('.');
  path.append(part);
}

}  // namespace

JsonWalkResult checkJSON(std::string_view body) {
  JsonWalkResult r;
  TokenReader in(body);
  std::vector<Frame> frames;
  std::string path;
  std::vector<std::string_view> keys;
  // A deque, because growing it at the end does not move its strings; a vector could move short
  // ones with their characters inside and leave the views in `keys` and `sets` dangling.
  std::deque<std::string> unquoted;  // keys that needed unquoting
  std::vector<std::unordered_set<std::string_view>> sets;

  // A failed token read: counted once, and once more by each array that
  // was walking the failed value. `inValue`: the read began a value of the
  // innermost frame (else it was that frame's own key or closing).
  auto fail = [&](bool inValue) {
    r.ok = false;
    r.error = in.error;
    r.failureCount = 1;
    // When a frame's own key or closing fails, that frame was not walking a failed value, so only
    // the outer ones count: [[ gives 1 for the read and 1 for the outer array. At least one frame
    // is open in that case, so the subtraction cannot wrap.
    const size_t receivers = inValue ? frames.size() : frames.size() - 1;
    for (size_t k = 0; k < receivers; ++k) {
      if (frames[k].array) ++r.failureCount;
      else r.failedInsideObject = true;
    }
    return r;
  };
  // Starts one value: a scalar is done at once, a container opens a frame.
  auto value = [&]() -> bool {
    switch (in.Next()) {
      // The caller has already appended this value's own part, so path.size() marks the end of the
      // container's path.
      case Tok::ArrayOpen: frames.push_back({true, 0, path.size(), keys.size(), -1}); return true;
      case Tok::ObjectOpen: frames.push_back({false, 0, path.size(), keys.size(), -1}); return true;
      case Tok::Error: return false;
      default: return true;
    }
  };

  if (!value()) return fail(true);
  while (!frames.empty()) {
    // `f` must not be used after value(), which may push a frame and reallocate the vector.
    Frame& f = frames.back();
    path.resize(f.pathLen);
    if (!in.More()) {
      if (in.Next() == Tok::Error) return fail(false);
      // Inner containers are closed by now, so the last set and the tail of `keys` belong to this
      // frame.
      if (f.set >= 0) sets.pop_back();
      keys.resize(f.keysBegin);
      frames.pop_back();
      continue;
    }
    if (f.array) {
      // A uint32_t has at most 10 decimal digits, so the conversion fits and its error code can be
      // ignored.
      char digits[16];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, f.index++);
      (void)ec;
      Extend(path, std::string_view(digits, end - digits));
      if (!value()) return fail(true);
      continue;
    }
    if (in.Next() == Tok::Error) return fail(false);
    std::string_view key = in.key;
    if (!in.plain) key = unquoted.emplace_back(Unquote(key));
    bool seen = false;
    if (f.set >= 0) {
      seen = !sets[f.set].insert(key).second;
    } else {
      for (size_t k = f.keysBegin; k < keys.size() && !seen; ++k) seen = keys[k] == key;
      if (!seen) {
        keys.push_back(key);
        // The 17th distinct key copies all 17 into a set. From then on new keys go there alone,
        // and the list entries stay until the object closes.
        if (keys.size() - f.keysBegin > kLinearKeys) {
          f.set = static_cast<int32_t>(sets.size());
          sets.emplace_back(keys.begin() + f.keysBegin, keys.end());
        }
      }
    }
    // Returns before the second value is read, so {"a":1,"a":[ still reports "a" and no failure.
    if (seen) {
      Extend(path, key);
      r.duplicate = std::move(path);
      return r;
    }
    Extend(path, key);
    if (!value()) return fail(true);
  }
  return r;
}

}  // namespace dorrik
