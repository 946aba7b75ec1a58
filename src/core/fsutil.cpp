/*
 * Reads, hashes and replaces files through raw descriptors, and works on paths purely as text.
 * Reading and hashing share one chunk loop and differ only in what they do with each chunk.
 * Replacing fills a temporary file first and renames it last, so the target name shows either the
 * old or the new content. The path functions never touch the disk, so they resolve no symbolic
 * links.
 */
#include "core/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace upcloud {

Error systemError(std::string_view what, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other;
  std::string text = std::strerror(err);
  Error e(std::string(what).append(": ").append(text), kind);
  // The bare system text is the cause, so callers that print only the cause
  // (as "open x: {}" chains do) still see it and its kind.
  e.withCause(Error(text, kind));
  return e;
}

namespace {

// Reads the file at path from start to end, handing each chunk to take.
Status readChunks(const std::string& path, const std::function<void(const char*, size_t)>& take) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal handler installed without SA_RESTART can end the read early; nothing was
      // consumed, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(systemError("read " + path, err));
    }
    // Zero means end of file. For an empty file take is never called, so readFile returns an empty
    // string and digestFile a size of 0.
    if (n == 0) break;
    take(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  std::string out;
  UC_TRY(readChunks(path, [&](const char* p, size_t n) { out.append(p, n); }));
  return out;
}

namespace {

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)));
    }
    // After a short write only the rest is sent: if 4 of 10 bytes went out, the next call starts
    // at the fifth with 6 left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = dirName(path);
  // The temporary sits in the target's own directory because rename cannot cross file systems.
  std::string tmpl = dir + "/." + baseName(path) + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("create temporary file in " + dir, errno));
  std::string tmp(name.data());

  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode exactly, without the
  // umask taking bits away.
  if (::fchmod(fd, mode) != 0) return abandon(systemError("chmod " + tmp, errno));
  if (auto st = writeAll(fd, bytes); !st) return abandon(wrap(st.error(), "write {}: {}", tmp));
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return abandon(systemError("sync " + tmp, errno));
  // From here on abandon must not be used: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(systemError("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(systemError("rename " + tmp, err));
  }
  // Make the rename itself durable; a failure here cannot be undone and the
  // new content is already in place, so it is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // The size test keeps the root: "/" gives "/", while "a/b/" has lost its slash above and gives
  // "b".
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  // An absolute b stands alone and a is dropped.
  if (!b.empty() && b.front() == '/') return cleanPath(b);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

// Lexical cleaning as path/filepath.Clean does it: collapse slashes, drop
// "." elements, resolve ".." against the preceding element.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" pushes "a", pops it, keeps the second ".." and ends as "../b". In a rooted
      // path there is nothing above the root, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string expandHome(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  if (path == "~") return std::string(home);
  // With home "/h/u", "~/x" gives "/h/u/x". This branch also cleans the result, while a bare "~"
  // returns home as given.
  if (path.substr(0, 2) == "~/") return joinPath(home, path.substr(2));
  return std::string(path);
}

Result<FileDigest> digestFile(const std::string& path) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return fail(Error("sha256 " + path + ": no digest context"));
  }
  FileDigest d;
  Status read = readChunks(path, [&](const char* p, size_t n) {
    EVP_DigestUpdate(md, p, n);
    d.Size += static_cast<uint64_t>(n);
  });
  // No UC_TRY here, because the context has to be freed before returning.
  if (!read) {
    EVP_MD_CTX_free(md);
    return fail(read.error());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low: the byte 0xAF gives 'a' and then 'f'.
    d.Sha256 += hex[digest[i] >> 4];
    d.Sha256 += hex[digest[i] & 15];
  }
  return d;
}

}  // namespace upcloud
