// A small owner of one libcurl easy handle: one request at a time, TLS
// certificate and host checks always on, no redirects followed, a time limit
// on every request. Nothing here logs a request or its headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace upcloud::http {

// The largest reply body taken; the API's replies are a few KiB.
inline constexpr size_t kMaxReplyBytes = 32 * 1024 * 1024;

struct Request {
  std::string method;  // GET, POST, PUT, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is; none sends no body
  // The whole request, connecting included; at least one millisecond.
  std::chrono::milliseconds timeout{120000};
};

struct Response {
  long status = 0;
  std::string contentType;  // the Content-Type header, or empty
  std::string body;
};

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
  // time limit fired, Other for every other transport failure; and for a
  // body larger than kMaxReplyBytes, "<METHOD> <url>: reply larger than 32
  // MiB, refused" (kind Invalid), whose transfer is abandoned at that size.
  [[nodiscard]] Result<Response> perform(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Percent-encodes everything but the unreserved characters, for one path
// segment or query value.
std::string escapeSegment(const std::string& text);

}  // namespace upcloud::http
