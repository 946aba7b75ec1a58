/*
 * Carries HTTP requests over libcurl and shares a bounded number of clients between threads.
 * perform resets the handle, sets its options anew, and hands libcurl pointers to locals that
 * collect and collectHeader fill during curl_easy_perform; those locals and the request must stay
 * alive until that call returns. The outcome is a Response whatever the status, or an error whose
 * code marks the failures where nothing was sent. Pool lends a Client through a Lease, whose
 * destructor puts it back and wakes one waiter, with the idle list and the count kept under one
 * mutex.
 */
#include "cloud/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace upcloud::http {

namespace {

// Pool makes its clients outside its lock, so several threads can arrive here at once; call_once
// lets one of them do the setup while the others wait.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reply body, collected up to kMaxReplyBytes: a larger one makes the
// callback refuse the data, which ends the transfer.
struct BodyCollector {
  std::string* Body;
  bool Overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<BodyCollector*>(user);
  size_t n = size * count;
  // The room left is worked out by subtraction, so no sum can overflow, and std::min keeps it from
  // going below zero. With 10 bytes of room a chunk of 16 is refused; one of 10 still fits.
  if (n > kMaxReplyBytes - std::min(c->Body->size(), kMaxReplyBytes)) {
    c->Overflow = true;
    return 0;
  }
  c->Body->append(data, n);
  return n;
}

// Keeps the header fields of the last response: a new status line (after
// an interim 1xx reply) starts the list afresh.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return size * count;
  }
  size_t colon = line.find(':');
  // Lines that are no field, such as the blank one ending the headers, are skipped but still
  // reported as consumed: any other count makes libcurl abort the transfer.
  if (colon == std::string_view::npos || colon == 0) return size * count;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
      v.remove_suffix(1);
    }
    return v;
  };
  headers->emplace_back(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
  return size * count;
}

// A request that may act on the server gets a connection of its own, used
// once: libcurl re-sends a request by itself when a reused connection turns
// out to be closed before any reply byte, and for a POST that the server
// handled before the connection died that second copy would act again.
void applyConnectionPolicy(CURL* curl, const std::string& method) {
  if (!sendsOnFreshConnection(method)) return;
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
}

// A timeout is not in this list, since it can strike after the request went out.
bool nothingSent(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
         rc == CURLE_COULDNT_RESOLVE_PROXY;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& header) {
    // On failure the old list stays valid and is still owned here, so list changes only after the
    // check.
    curl_slist* next = curl_slist_append(list, header.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

std::string Response::header(std::string_view name) const {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string wanted = lower(name);
  for (const auto& [k, v] : Headers) {
    if (lower(k) == wanted) return v;
  }
  return "";
}

bool sendsOnFreshConnection(const std::string& method) { return method == "POST"; }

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

// These are defined here, not in the header, because unique_ptr needs the complete Handle to
// destroy it.
Client::Client() : handle_(std::make_unique<Handle>()) {}
Client::~Client() = default;
Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;

Result<Response> Client::perform(const Request& request) {
  auto failure = [&](const std::string& cause, ErrorKind kind = ErrorKind::Other) {
    return fail(Error(request.Method + " " + request.URL + ": " + cause, kind));
  };
  if (!handle_ || handle_->curl == nullptr) return failure("cannot create an HTTP handle");
  CURL* curl = handle_->curl;
  // Clears the last request's options, and with them pointers to its dead locals, while open
  // connections stay with the handle for reuse.
  curl_easy_reset(curl);

  HeaderList headers;
  for (const auto& h : request.Headers) {
    if (!headers.add(h)) return failure("out of memory");
  }
  // No "Expect: 100-continue" round trip for large bodies.
  if (request.Body && !headers.add("Expect:")) return failure("out of memory");

  Response response;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  // Zero would mean no limit to libcurl, so the value is held between 1 ms and 24 hours: 0 becomes
  // 1, and 120000 stays as it is.
  long timeoutMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(
      1, std::min<std::chrono::milliseconds::rep>(request.Timeout.count(), 24L * 3600 * 1000)));

  curl_easy_setopt(curl, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Connecting gets at most 30 seconds of the whole: 120000 gives 30000, 5000 gives 5000.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 30000L));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  BodyCollector collector{&response.Body};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.Headers);
  applyConnectionPolicy(curl, request.Method);
  if (request.Method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (request.Body) {
    // libcurl keeps this pointer and does not copy the bytes; the explicit size lets a body hold
    // zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.Body->size()));
  } else if (request.Method == "POST" || request.Method == "PUT") {
    // An explicit empty body, so the server is told "Content-Length: 0"
    // instead of waiting for one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  CURLcode rc = curl_easy_perform(curl);
  // Checked first, as libcurl itself would only report a failed write.
  if (rc != CURLE_OK && collector.Overflow) {
    return failure("reply larger than 32 MiB, refused", ErrorKind::Invalid);
  }
  if (rc != CURLE_OK) {
    std::string cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    auto failed =
        failure(cause, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other);
    if (nothingSent(rc)) failed.value().withCode(kNotSentCode);
    return failed;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.Status);
  char* ct = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
    response.ContentType = ct;
  }
  return response;
}

// The moved-from lease is left with a null client_, so only one of the two destructors gives the
// client back.
Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), client_(std::move(other.client_)) {}

Pool::Lease::~Lease() {
  if (client_) pool_->giveBack(std::move(client_));
}

Pool::Pool(size_t size) : size_(std::max<size_t>(size, 1)) {}

std::optional<Pool::Lease> Pool::lease(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  auto available = [&] { return !idle_.empty() || made_ < size_; };
  // Handled apart, because converting the largest time point to another clock inside a timed wait
  // can overflow.
  if (until == Clock::time_point::max()) {
    returned_.wait(lock, available);
  } else if (!returned_.wait_until(lock, until, available)) {
    return std::nullopt;
  }
  if (!idle_.empty()) {
    std::unique_ptr<Client> client = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(client));
  }
  // Counted before the lock is released, so that another thread cannot take the same last place.
  ++made_;
  // The handle is made outside the lock; a failure to make one shows as
  // that client's error when it is used.
  lock.unlock();
  return Lease(this, std::make_unique<Client>());
}

size_t Pool::leased() const {
  std::lock_guard<std::mutex> lock(mu_);
  return made_ - idle_.size();
}

void Pool::giveBack(std::unique_ptr<Client> client) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(client));
  }
  returned_.notify_one();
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
      // Works byte by byte on unsigned values: '/' is 0x2F, so the two halves 2 and 15 give %2F.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace upcloud::http
