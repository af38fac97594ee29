// Go-style value rendering shared by the log functions and by every
// message the system builds: the "print" join (a blank only between two
// neighbours that are both non-strings), the "line" join (a blank between
// every two) and a printf-style formatter that understands %v and %+v.
//
// A type takes part by providing, findable by ADL,
//   void AppendText(std::string& out, const T& value, bool with_field_names);
// Strings, characters, booleans, integers, floating point values, pointers,
// std::optional and sequences of those are handled here.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dorrik::text {

// Shortest decimal form of a double as Go's %v prints it.
void AppendFloat(std::string& out, double v);
// The shortest digits that read back as `v`, never with an exponent: 3 is
// "3", 0.5 is "0.5", 1e23 is a 1 and 23 zeros (not the double's exact
// value 99999999999999991611392), 1e-7 is "0.0000001". Not for NaN or
// infinities, which have no such form (written "NaN", "+Inf", "-Inf").
void AppendPlainDecimal(std::string& out, double v);

template <class T>
inline constexpr bool kIsStringLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

inline void AppendText(std::string& out, std::string_view v, bool = false) { out.append(v); }
inline void AppendText(std::string& out, const std::string& v, bool = false) { out.append(v); }
inline void AppendText(std::string& out, const char* v, bool = false) { out.append(v ? v : "<nil>"); }
inline void AppendText(std::string& out, char v, bool = false) { out.push_back(v); }
inline void AppendText(std::string& out, bool v, bool = false) { out.append(v ? "true" : "false"); }
inline void AppendText(std::string& out, std::nullptr_t, bool = false) { out.append("<nil>"); }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
inline void AppendText(std::string& out, T v, bool = false) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class T>
  requires std::is_floating_point_v<T>
inline void AppendText(std::string& out, T v, bool = false) {
  AppendFloat(out, static_cast<double>(v));
}

template <class T>
  requires std::is_enum_v<T>
inline void AppendText(std::string& out, T v, bool = false) {
  AppendText(out, static_cast<std::underlying_type_t<T>>(v));
}

template <class T>
inline void AppendText(std::string& out, const std::optional<T>& v, bool plus = false) {
  if (v) AppendText(out, *v, plus); else out.append("<nil>");
}

template <class T>
inline void AppendText(std::string& out, const std::vector<T>& v, bool plus = false) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    AppendText(out, v[i], plus);
  }
  out.push_back(']');
}

namespace detail {
// One argument of a formatted message, type-erased so that the formatter
// itself is compiled once.
struct Arg {
  const void* value;
  void (*append)(std::string&, const void*, bool plus);
  bool is_string;
  bool is_integer;
  bool is_float;
  int64_t as_int;
  double as_double;
};

template <class T>
Arg MakeArg(const T& v) {
  Arg a{&v, [](std::string& out, const void* p, bool plus) {
          AppendText(out, *static_cast<const T*>(p), plus);
        },
        kIsStringLike<T>, false, false, 0, 0};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    a.is_integer = true;
    a.as_int = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    a.is_float = true;
    a.as_double = static_cast<double>(v);
  }
  return a;
}

void Format(std::string& out, std::string_view format, const Arg* args, size_t n);
}  // namespace detail

// Values one after another, a blank only between two non-string neighbours.
template <class... Args>
void AppendPrint(std::string& out, const Args&... args) {
  bool prev_string = true;
  bool first = true;
  auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    bool is_string = kIsStringLike<T>;
    if (!first && !is_string && !prev_string) out.push_back(' ');
    AppendText(out, v, false);
    prev_string = is_string;
    first = false;
  };
  (one(args), ...);
}

// Values with one blank between every two of them.
template <class... Args>
void AppendLine(std::string& out, const Args&... args) {
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out.push_back(' ');
    AppendText(out, v, false);
    first = false;
  };
  (one(args), ...);
}

// printf-style: %v %+v %s %d %t %q %x %X %f %g %e %c %%, with widths and
// precisions. A verb without its argument prints "%!v(MISSING)" and extra
// arguments are appended as "%!(EXTRA ...)", as Go does.
template <class... Args>
void AppendFormat(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    detail::Format(out, format, nullptr, 0);
  } else {
    const detail::Arg packed[] = {detail::MakeArg(args)...};
    detail::Format(out, format, packed, sizeof...(Args));
  }
}

template <class... Args>
std::string Print(const Args&... args) {
  std::string s;
  AppendPrint(s, args...);
  return s;
}

template <class... Args>
std::string Line(const Args&... args) {
  std::string s;
  AppendLine(s, args...);
  return s;
}

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::string s;
  AppendFormat(s, format, args...);
  return s;
}

}  // namespace dorrik::text
