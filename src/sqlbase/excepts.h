// EVFSException: the one exception of the storage and SQL engines.
//
// Every raise site has its own five-digit code; the code is kept in
// ErrorCode and stands at the end of the message ("; UID error: " + code).
// Create pads the code with zeros to five digits, CreateFmt with blanks:
// stored logs and callers that parse messages see both forms.
//
// Data only, no shared state.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nelvo::sql {

class EVFSException : public std::runtime_error {
 public:
  // Create: text + "; UID error: " + the code as "%.5d".
  EVFSException(std::int32_t code, std::string_view text);

  // CreateFmt: the text is `format` (printf-style: %d, %s, %u, %x, %%) with
  // `args`; arguments that do not fit the format give the format followed by
  // " Arguments are invalid!". The code is appended as "%5d".
  template <typename... Args>
  static EVFSException CreateFmt(std::int32_t code, std::string_view format, const Args&... args) {
    return EVFSException(code, FormatArgs(format, {FmtArg(args)...}), true);
  }

  std::int32_t ErrorCode;

  // One formatting argument of CreateFmt: an integer, a float or a text.
  struct FmtArg {
    enum Kind { Int, Float, Text } kind;
    long long i = 0;
    double f = 0;
    std::string s;
    template <typename T>
      requires std::is_integral_v<T>
    FmtArg(T v) : kind(Int), i(static_cast<long long>(v)) {}
    FmtArg(double v) : kind(Float), f(v) {}
    FmtArg(const std::string& v) : kind(Text), s(v) {}
    FmtArg(std::string_view v) : kind(Text), s(v) {}
    FmtArg(const char* v) : kind(Text), s(v ? v : "") {}
  };
  static std::string FormatArgs(std::string_view format, std::initializer_list<FmtArg> args);

 private:
  EVFSException(std::int32_t code, const std::string& text, bool blank_padded);
};

// Raises EVFSException::CreateFmt(code, format, args...).
template <typename... Args>
[[noreturn]] void RaiseFmt(std::int32_t code, std::string_view format, const Args&... args) {
  throw EVFSException::CreateFmt(code, format, args...);
}
[[noreturn]] inline void Raise(std::int32_t code, std::string_view text) {
  throw EVFSException(code, text);
}

}  // namespace nelvo::sql
