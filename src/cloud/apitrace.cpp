/*
 * Wraps an API call so that it can leave one line on the debug stream. performTraced times the
 * call and hands request, reply and elapsed time to apiTraceLine, which builds the text. Secrets
 * are removed in two passes: redactedBody goes by key name while the body is still JSON, then
 * scrub goes by value over the finished line, which also covers the path and the error text.
 */
#include "cloud/apitrace.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "ui/reporter.h"

namespace upcloud::cloud {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Keys whose values are never shown: the first-boot script carries the
// storage keys and the scanner secret, the rest say what they hold.
bool secretKey(const std::string& key) {
  std::string k = toLower(key);
  if (k == "user_data") return true;
  // The word may stand anywhere in the lower-cased key, so "API_Token" is caught through "token".
  for (const char* word : {"password", "secret", "token", "private"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

void redactIn(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The value is replaced whole, whatever its type, so nothing nested under a secret key is
      // walked. A null has nothing to hide and stays visible as null.
      if (secretKey(it.key()) && !it->is_null()) {
        *it = "[redacted]";
      } else {
        redactIn(*it);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) redactIn(item);
  }
}

// The URL without its scheme and host: "/1.3/server/x?storages=1".
std::string pathOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty string is found at every position, so the loop below would not end with one.
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

}  // namespace

std::string redactedBody(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  // Parsing with exceptions off gives a discarded value for text that is not JSON. Without keys to
  // judge it by, just its size is shown.
  if (j.is_discarded()) return fmt::format("({} bytes)", body.size());
  redactIn(j);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string apiTraceLine(const http::Request& request, const Result<http::Response>& reply,
                         std::chrono::milliseconds took, const std::vector<std::string>& secrets) {
  std::string line = fmt::format("api {} {}: ", request.Method, pathOf(request.URL));
  if (reply) {
    line += fmt::format("{} in {}ms", reply->Status, took.count());
  } else {
    line += fmt::format("no reply in {}ms ({})", took.count(), reply.error().message());
  }
  if (request.Body) line += ", body " + redactedBody(*request.Body);
  return scrub(std::move(line), secrets);
}

Result<http::Response> performTraced(http::Client& client, const http::Request& request,
                                     const std::vector<std::string>& secrets) {
  ui::Reporter* debug = ui::debugStream();
  if (debug == nullptr) return client.perform(request);
  auto started = Clock::now();
  auto reply = client.perform(request);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  debug->debug(apiTraceLine(request, reply, took, secrets));
  return reply;
}

}  // namespace upcloud::cloud
