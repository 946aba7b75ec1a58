// The debug stream's view of the API: one line per HTTP request, with the
// method, the path, the reply's status (or the transport failure) and the
// time it took; a request's body follows with every secret field redacted.
// Nothing is written unless the debug stream is on (ui::debugStream()).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cloud/http.h"
#include "core/error.h"

namespace upcloud::cloud {

// client.perform(request), and its debug line. secrets are values (the
// token, the password and the encoded credentials) replaced by "[redacted]"
// wherever they occur in the line.
[[nodiscard]] Result<http::Response> performTraced(http::Client& client,
                                                   const http::Request& request,
                                                   const std::vector<std::string>& secrets);

// The debug line of one request, without the "debug: " prefix:
//   "api GET /1.3/zone: 200 in 12ms"
//   "api POST /1.3/server: 202 in 130ms, body {...}"
//   "api GET /1.3/server/x: no reply in 30001ms (<cause>)"
std::string apiTraceLine(const http::Request& request, const Result<http::Response>& reply,
                         std::chrono::milliseconds took, const std::vector<std::string>& secrets);

// A request body as shown on the debug stream: JSON with the value of every
// key that can hold a secret ("user_data", and any key naming a password,
// secret, token or private key) replaced by "[redacted]"; a body that is not
// JSON is shown as "(N bytes)".
std::string redactedBody(const std::string& body);

}  // namespace upcloud::cloud
