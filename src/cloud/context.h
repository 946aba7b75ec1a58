// The deadline of one command, passed to every cloud call. A call made after
// the deadline fails at once with an error of kind DeadlineExceeded.
#pragma once

#include <chrono>
#include <optional>

#include "core/error.h"

namespace upcloud::cloud {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline at all (tests and tools that bound their calls otherwise).
  static Context background() { return Context(std::nullopt); }
  // A deadline that lies d from now.
  static Context withTimeout(Clock::duration d) { return Context(Clock::now() + d); }
  static Context withDeadline(Clock::time_point t) { return Context(t); }

  bool hasDeadline() const { return deadline_.has_value(); }
  // The deadline; Clock::time_point::max() when there is none.
  Clock::time_point deadline() const { return deadline_.value_or(Clock::time_point::max()); }
  // Time left before the deadline: zero once it has passed, Clock::duration::max()
  // without a deadline.
  Clock::duration remaining() const;
  bool expired() const;
  // Fails with deadlineError() once the deadline has passed.
  [[nodiscard]] Status check() const;

  // "context deadline exceeded", kind DeadlineExceeded.
  static Error deadlineError();

 private:
  explicit Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  std::optional<Clock::time_point> deadline_;
};

}  // namespace upcloud::cloud
