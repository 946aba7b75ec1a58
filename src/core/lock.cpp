#include "core/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "core/fsutil.h"

namespace upcloud {

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// What the holder wrote into the lock file: "<pid> <unix time>\n".
struct Holder {
  long Pid = 0;
  long long Started = 0;
};

bool readHolder(int fd, Holder& h) {
  char buf[64] = {0};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  return std::sscanf(buf, "%ld %lld", &h.Pid, &h.Started) == 2 && h.Pid > 0;
}

std::string clockTime(long long unixTime) {
  std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "?";
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%H:%M:%S", &local) == 0) return "?";
  return buf;
}

Error busy(int fd, const std::string& statePath) {
  // The holder writes its record right after it took the lock; a run that
  // started in that instant may find the file still empty.
  Holder h;
  for (int attempt = 0; attempt < 50 && !readHolder(fd, h); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string who = h.Pid > 0 ? fmt::format("pid {}, started {}", h.Pid, clockTime(h.Started))
                              : std::string("pid unknown");
  return Error(fmt::format("another upcloud run ({}) is using {}", who, statePath));
}

// Removes the temporaries of interrupted atomic saves of statePath
// (writeFileAtomic names them ".<name>.tmp.XXXXXX"). Best effort.
void removeStaleTemporaries(const std::string& statePath) {
  const std::string dir = dirOf(statePath);
  const std::string prefix = "." + baseName(statePath) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string path = joinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

RunLock::~RunLock() {
  // Closing the last descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

std::string lockPathFor(const std::string& statePath) { return statePath + ".lock"; }

Result<RunLock> acquireRunLock(const std::string& statePath) {
  const std::string path = lockPathFor(statePath);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail(
        wrap(systemError(path, errno), "lock {} (the directory of state.json must be writable)"));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    Error e = err == EWOULDBLOCK ? busy(fd, statePath) : wrap(systemError(path, err), "lock {}");
    ::close(fd);
    return fail(std::move(e));
  }
  RunLock lock(fd, path);
  const std::string record =
      fmt::format("{} {}\n", ::getpid(), static_cast<long long>(::time(nullptr)));
  // Without the record the lock holds all the same; only a rival run's
  // message is less precise.
  bool recorded = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, record.data(), record.size(), 0) ==
                                                 static_cast<ssize_t>(record.size());
  (void)recorded;
  removeStaleTemporaries(statePath);
  return lock;
}

}  // namespace upcloud
