// The one error vocabulary of the platform layers and of setup.
//
// Every platform call that can fail returns std::expected<T, Error>. An
// Error carries the errno of the failing system call (or, for a reply of a
// server, its status; 0 when the failure is about content), what kind of
// failure it is, so a caller can decide without parsing the text, and a
// clear message naming what failed and where.
//
// NELVO_TRY unwraps an expected or returns its error from the enclosing
// function (NELVO_TRY_VOID for an expected<void, ...>). NELVO_ASSERT states an invariant: checked (abort with the
// condition and place) in the sanitizer build, compiled out in release.
// (core::assert_main_thread, beside the dispatcher, states that the caller
// runs on the main thread.)
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace nelvo::platform {

enum class ErrorKind : std::uint8_t {
  system,           // a system call failed; code is its errno
  content,          // the input or a stored file is not what it must be
  invalid_request,  // a request the layer refuses to make (bad URL, bad settings)
  connect,          // name lookup, refused, unreachable
  tls,              // handshake failed or the certificate was refused
  timeout,          // a deadline or a speed floor was missed
  http_status,      // the final reply was not 2xx; code is its status
  truncated,        // fewer bytes than announced
  length_mismatch,  // a length differs from the expected one
  too_large,        // more than a limit allows
  cancelled,        // asked to stop
  transport,        // any other failure of a transfer
  busy,             // another process holds what is needed
  refused,          // permission or authorisation refused
};

struct Error {
  int code = 0;
  ErrorKind kind = ErrorKind::system;
  std::string message;

  Error() = default;
  // A content error with this message.
  Error(std::string message_) : code(0), kind(ErrorKind::content), message(std::move(message_)) {}
  Error(const char* message_) : Error(std::string(message_)) {}
  // A failed system call when `code` is set, a content error otherwise.
  Error(int code_, std::string message_)
      : code(code_), kind(code_ ? ErrorKind::system : ErrorKind::content), message(std::move(message_)) {}
  Error(int code_, ErrorKind kind_, std::string message_)
      : code(code_), kind(kind_), message(std::move(message_)) {}
  Error(ErrorKind kind_, std::string message_) : code(0), kind(kind_), message(std::move(message_)) {}
};

// An Error for a failed system call: the message is `what`, the path and the
// system's text for `code`.
Error system_error(int code, const std::string& what, const std::filesystem::path& where = {});

const char* to_string(ErrorKind kind);

[[noreturn]] void assertion_failed(const char* condition, const char* file, int line);

}  // namespace nelvo::platform

// NELVO_TRY(var, expr): `expr` is a std::expected; on an error the enclosing
// function returns std::unexpected(that error), else `var` holds the value.
#define NELVO_TRY_CONCAT_(a, b) a##b
#define NELVO_TRY_NAME_(line) NELVO_TRY_CONCAT_(nelvo_try_, line)
#define NELVO_TRY(var, expr)                                                       \
  auto NELVO_TRY_NAME_(__LINE__) = (expr);                                         \
  if (!NELVO_TRY_NAME_(__LINE__)) return std::unexpected(std::move(NELVO_TRY_NAME_(__LINE__)).error()); \
  auto var = std::move(*NELVO_TRY_NAME_(__LINE__))

// NELVO_TRY_VOID(expr): the same for an expected without a value.
#define NELVO_TRY_VOID(expr)                                                     \
  do {                                                                           \
    auto nelvo_try_void_ = (expr);                                               \
    if (!nelvo_try_void_) return std::unexpected(std::move(nelvo_try_void_).error()); \
  } while (false)

#if defined(NELVO_ASSERTIONS)
#define NELVO_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::nelvo::platform::assertion_failed(#condition, __FILE__, __LINE__))
#else
#define NELVO_ASSERT(condition) static_cast<void>(0)
#endif

