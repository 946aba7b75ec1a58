// Errors as values. Every operation that can fail returns a Result<T>; an
// Error carries its full text, a kind that callers test instead of matching
// strings, optional details (HTTP status, API error code, exit status) and the
// error it wraps, so the kind of any cause in the chain stays visible.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace upcloud {

enum class ErrorKind {
  Other,
  NotFound,          // a file or remote resource that does not exist
  DeadlineExceeded,  // the command's deadline has passed
  Timeout,           // a per-operation time limit fired
  Api,               // the UpCloud API answered with an error status
  ExitStatus,        // a child process ended with a non-zero status or a signal
  Aborted,           // the operator aborted a prompt
  Invalid,           // malformed input (JSON, YAML, templates, arguments)
  Interrupted,       // the operator interrupted the run (SIGINT, SIGTERM)
  EndOfInput,        // standard input ended before a prompt got its answer
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // The full text, causes included: what the operator reads after "Error: ".
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has kind k.
  bool is(ErrorKind k) const { return find(k) != nullptr; }
  // The first error in the chain (this one first) with kind k, or nullptr.
  const Error* find(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == k) return e;
    }
    return nullptr;
  }

  // Details, set by the layer that knows them: the HTTP status for Api errors,
  // the exit status (or 128 + signal) for ExitStatus errors.
  int status() const { return status_; }
  // The API's error code for Api errors, e.g. "SERVER_NOT_FOUND".
  const std::string& code() const { return code_; }

  Error& withStatus(int status) {
    status_ = status;
    return *this;
  }
  Error& withCode(std::string code) {
    code_ = std::move(code);
    return *this;
  }
  Error& withCause(Error cause) {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return *this;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  int status_ = 0;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}

// Formats a new error text whose last replacement field receives the cause's
// text, and keeps the cause in the chain:
//   wrap(err, "read SSH public key {}: {}", path)
//   wrap(err, "read state.json: {} (run 'provision' first)")
template <typename... A>
Error wrap(const Error& cause, fmt::format_string<A..., const std::string&> f, A&&... args) {
  Error e(fmt::format(f, std::forward<A>(args)..., cause.message()));
  e.withCause(cause);
  return e;
}

// Same as wrap(), for use in a return statement of a Result function.
template <typename... A>
tl::unexpected<Error> failWrap(const Error& cause, fmt::format_string<A..., const std::string&> f,
                               A&&... args) {
  return tl::unexpected<Error>(wrap(cause, f, std::forward<A>(args)...));
}

}  // namespace upcloud

// Early returns: UC_TRY(expr) returns the error of a failed Result;
// UC_TRY_ASSIGN(decl, expr) declares decl from the value of a good one.
#define UC_CONCAT_INNER(a, b) a##b
#define UC_CONCAT(a, b) UC_CONCAT_INNER(a, b)

#define UC_TRY_IMPL(tmp, expr)                     \
  do {                                             \
    auto&& tmp = (expr);                           \
    if (!tmp) return ::upcloud::fail(tmp.error()); \
  } while (0)

#define UC_TRY(expr) UC_TRY_IMPL(UC_CONCAT(uc_try_result_, __LINE__), expr)

#define UC_TRY_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                        \
  if (!tmp) return ::upcloud::fail(std::move(tmp).error()); \
  decl = std::move(*tmp)

#define UC_TRY_ASSIGN(decl, expr) UC_TRY_ASSIGN_IMPL(UC_CONCAT(uc_try_tmp_, __LINE__), decl, expr)
