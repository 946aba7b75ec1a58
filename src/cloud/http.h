// A small owner of one libcurl easy handle: one request at a time, TLS
// certificate and host checks always on, no redirects followed, a time limit
// on every request; and a pool of them, for several requests in flight at
// once. Nothing here logs a request or its headers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace upcloud::http {

// The largest reply body taken; the API's replies are a few KiB.
inline constexpr size_t kMaxReplyBytes = 32 * 1024 * 1024;

struct Request {
  std::string Method;  // GET, POST, PUT, DELETE
  std::string URL;
  std::vector<std::string> Headers;  // "Name: value"
  std::optional<std::string> Body;   // sent as is; none sends no body
  // The whole request, connecting included; at least one millisecond.
  std::chrono::milliseconds Timeout{120000};
};

struct Response {
  long Status = 0;
  std::string ContentType;  // the Content-Type header, or empty
  std::string Body;
  // The reply's header fields in the order received ("Retry-After", "3"),
  // names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> Headers;

  // The value of the first header field called name (any case), or empty.
  std::string header(std::string_view name) const;
};

// Methods whose request may have acted before its reply was lost: a POST is
// never sent over a reused connection, so that libcurl has no reason to
// send it a second time by itself when that connection turns out dead.
bool sendsOnFreshConnection(const std::string& method);

// The code (Error::code()) of a transport failure that happened before any
// byte of the request was sent (no connection could be made): such a request
// did nothing and may be sent again whatever its method.
inline constexpr const char* kNotSentCode = "NOT_SENT";

class Client {
 public:
  Client();
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and collects the reply, whatever its status. Fails only
  // when no reply arrived: "<METHOD> <url>: <cause>", kind Timeout when the
  // time limit fired, Other for every other transport failure (with code
  // kNotSentCode when nothing was sent). The request is sent once: libcurl's
  // own re-send on a dead reused connection cannot happen to a POST (see
  // sendsOnFreshConnection). A body larger than kMaxReplyBytes fails with
  // "<METHOD> <url>: reply larger than 32 MiB, refused" (kind Invalid), its
  // transfer abandoned at that size.
  [[nodiscard]] Result<Response> perform(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Up to `size` clients, each carrying one request at a time on its own
// connection, which it keeps open for the next request it carries (a POST
// still goes on a fresh connection of its own; see sendsOnFreshConnection).
// lease() may be called from any thread.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  // A client taken from the pool, given back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Client& operator*() const { return *client_; }
    Client* operator->() const { return client_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Client> client) : pool_(pool), client_(std::move(client)) {}
    Pool* pool_;
    std::unique_ptr<Client> client_;
  };

  // At least one client.
  explicit Pool(size_t size);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A free client: the one given back last (its connection is the likeliest
  // to be open still), or a new one while fewer than size exist; otherwise
  // it waits until one is given back. None when `until` comes first (never
  // with Clock::time_point::max()). Every lease ends before the pool does.
  [[nodiscard]] std::optional<Lease> lease(Clock::time_point until);

  size_t size() const { return size_; }
  // How many clients are leased now.
  size_t leased() const;

 private:
  void giveBack(std::unique_ptr<Client> client);

  const size_t size_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Client>> idle_;  // the last given back at the end
  size_t made_ = 0;
};

// Percent-encodes everything but the unreserved characters, for one path
// segment or query value.
std::string escapeSegment(const std::string& text);

}  // namespace upcloud::http
