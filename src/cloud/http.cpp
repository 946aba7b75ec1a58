#include "cloud/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace upcloud::http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reply body, collected up to kMaxReplyBytes: a larger one makes the
// callback refuse the data, which ends the transfer.
struct BodyCollector {
  std::string* body;
  bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<BodyCollector*>(user);
  size_t n = size * count;
  if (n > kMaxReplyBytes - std::min(c->body->size(), kMaxReplyBytes)) {
    c->overflow = true;
    return 0;
  }
  c->body->append(data, n);
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& header) {
    curl_slist* next = curl_slist_append(list, header.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  Handle() {
    globalInit();
    curl = curl_easy_init();
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Client::Client() : handle_(std::make_unique<Handle>()) {}
Client::~Client() = default;
Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;

Result<Response> Client::perform(const Request& request) {
  auto failure = [&](const std::string& cause, ErrorKind kind = ErrorKind::Other) {
    return fail(Error(request.method + " " + request.url + ": " + cause, kind));
  };
  if (!handle_ || handle_->curl == nullptr) return failure("cannot create an HTTP handle");
  CURL* curl = handle_->curl;
  curl_easy_reset(curl);

  HeaderList headers;
  for (const auto& h : request.headers) {
    if (!headers.add(h)) return failure("out of memory");
  }
  // No "Expect: 100-continue" round trip for large bodies.
  if (request.body && !headers.add("Expect:")) return failure("out of memory");

  Response response;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  long timeoutMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(
      1, std::min<std::chrono::milliseconds::rep>(request.timeout.count(), 24L * 3600 * 1000)));

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 30000L));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  BodyCollector collector{&response.body};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST" || request.method == "PUT") {
    // An explicit empty body, so the server is told "Content-Length: 0"
    // instead of waiting for one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && collector.overflow) {
    return failure("reply larger than 32 MiB, refused", ErrorKind::Invalid);
  }
  if (rc != CURLE_OK) {
    std::string cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    return failure(cause, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
    response.contentType = ct;
  }
  return response;
}

std::string escapeSegment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace upcloud::http
