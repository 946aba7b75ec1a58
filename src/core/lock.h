// The run lock: provision, update and teardown hold an exclusive lock on a
// file beside state.json for their whole run, so that two runs never work on
// one deployment at the same time. It is a flock(2) lock, which the kernel
// releases when the process ends however it ends: a lock left by a dead
// process is never an obstacle. status and ssh only read and take no lock.
#pragma once

#include <string>

#include "core/error.h"

namespace upcloud {

class RunLock {
 public:
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  // Releases the lock.
  ~RunLock();

  // The lock file.
  const std::string& path() const { return path_; }

 private:
  friend Result<RunLock> acquireRunLock(const std::string& statePath);
  RunLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The lock file of a state file: "<statePath>.lock".
std::string lockPathFor(const std::string& statePath);

// Takes the lock of statePath at once, or fails without waiting:
//   "another upcloud run (pid N, started HH:MM:SS) is using <statePath>"
// (the holder's process id and local start time, as it recorded them).
// Once it holds the lock, it records this process's id and the time in the
// lock file and removes what interrupted atomic saves of the state file left
// beside it (".state.json.tmp.*"): no other run can be writing one now.
// A lock file that cannot be created or opened fails with "lock <path>:
// <cause> (the directory of state.json must be writable)".
[[nodiscard]] Result<RunLock> acquireRunLock(const std::string& statePath);

}  // namespace upcloud
