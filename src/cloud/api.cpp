// The HTTP client core of the API: the tolerant readers, the error bodies,
// the base URL, authentication and the one request path.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cloud/api.h"
#include "cloud/api_wire.h"
#include "cloud/apitrace.h"
#include "cloud/http.h"
#include "core/interrupt.h"
#include "core/strings.h"
#include "core/version.h"

namespace upcloud::cloud {

namespace wire {

// An absent key, a JSON null and an obj that is not an object all give nullptr, so the readers
// below need a single check. The pointer leads into obj and is good only while obj lives
// unchanged.
const json* field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Lets a value read the same whether it came as 5 or "5". An object or array under the key reads
// as "", just like a missing one.
std::string text(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  // dump() writes the short form, "0.5", where std::to_string would give "0.500000".
  if (v->is_number_float()) return v->dump();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return "";
}

// A missing or unreadable value gives 0, so a caller cannot tell it from a real zero. Fractions
// are cut off: 2.9 reads as 2.
int64_t number(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    // The whole string must be a number: "20" gives 20, while "20GB" stops at the G and falls
    // through to 0.
    if (!s.empty() && end != nullptr && *end == '\0') return n;
  }
  return 0;
}

// True only for true, the number 1 and the exact strings "true", "yes" and "1". The comparison is
// case-sensitive, so "Yes" reads as false.
bool flag(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() == 1;
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    return s == "true" || s == "yes" || s == "1";
  }
  return false;
}

namespace {

// array() and listReply() return references, so they need an empty list that outlives the call
// when there is none to point at.
const json& emptyArray() {
  static const json empty = json::array();
  return empty;
}

}  // namespace

// The result refers into obj or to the shared empty array, so obj must outlive it.
const json& array(const json& obj, const char* key) {
  const json* v = field(obj, key);
  return v != nullptr && v->is_array() ? *v : emptyArray();
}

const json& listReply(const json& reply) { return reply.is_array() ? reply : emptyArray(); }

std::vector<Label> labels(const json& obj) {
  std::vector<Label> out;
  // wrapped() takes the flat array as well as {"label": [...]}.
  for (const auto& l : wrapped(obj, "labels", "label")) {
    if (l.is_object()) out.push_back(Label{text(l, "key"), text(l, "value")});
  }
  return out;
}

// ordered_json keeps "key" ahead of "value" in the output. No labels encode as [], not null,
// because the list starts out as an array.
ordered_json encodeLabels(const std::vector<Label>& labels) {
  ordered_json list = ordered_json::array();
  for (const auto& l : labels) list.push_back({{"key", l.Key}, {"value", l.Value}});
  return list;
}

// Reads three shapes as one list: {"labels": [a, b]}, {"labels": {"label": [a, b]}} and {"labels":
// {"label": {...}}}. Returns a copy, unlike array(), because the last shape needs an array that
// does not exist in obj.
json wrapped(const json& obj, const char* outer, const char* inner) {
  const json* o = field(obj, outer);
  if (o == nullptr) return json::array();
  if (o->is_array()) return *o;
  const json* i = field(*o, inner);
  if (i == nullptr) return json::array();
  if (i->is_array()) return *i;
  if (i->is_object()) return json::array({*i});
  return json::array();
}

// Entries that are not strings are dropped, so positions in the result need not match those in the
// list.
std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Accepts an object under its key as well as a bare one: without an object under key, the reply
// itself is the answer. The reference leads into reply either way.
const json& unwrap(const json& reply, const char* key) {
  const json* v = field(reply, key);
  return v != nullptr && v->is_object() ? *v : reply;
}

// An empty value leaves the key out altogether, so this cannot be used to send an empty string.
void putText(ordered_json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void putNumberText(ordered_json& obj, const char* key, int64_t value) {
  if (value != 0) obj[key] = std::to_string(value);
}

}  // namespace wire

using namespace wire;

namespace {

// Judges the text alone and looks nothing up: a name other than localhost is refused even if it
// resolves to a loopback address.
bool isLoopbackHost(const std::string& host) {
  if (toLower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// An unset variable and an empty one both give "", which apiBaseURL() takes as the public API. The
// null test matters because a std::string must not be built from a null pointer.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// ---- Errors ----

std::string capErrorText(std::string text) {
  if (text.size() <= kMaxErrorTextBytes) return text;
  // text[cut] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), its
  // character began earlier, so the cut moves back to that lead byte: a three-byte character at
  // bytes 299 to 301 moves it from 300 to 299 and is dropped whole. The ellipsis is added on top
  // of the limit.
  size_t cut = kMaxErrorTextBytes;
  // Never in the middle of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026";
}

Error apiError(long status, const std::string& contentType, const std::string& body) {
  // What the API wrote is shown on one line with its control characters as
  // visible escapes: it cannot redraw the terminal or forge a line.
  auto make = [&](const std::string& rawCode, const std::string& fullMessage) {
    // The cut comes before the escaping, so it cannot split an escape. The limit counts the bytes
    // received, and the text shown may be longer.
    const std::string message = visibleText(capErrorText(fullMessage));
    const std::string code = visibleText(rawCode);
    // Either part may be missing, which gives "CODE: message (404)", "CODE (404)" or "message
    // (404)".
    std::string t = code.empty() ? message : (message.empty() ? code : code + ": " + message);
    Error e(fmt::format("{} ({})", t, status), ErrorKind::Api);
    e.withStatus(static_cast<int>(status)).withCode(code);
    return e;
  };
  auto malformed = [&] {
    std::string shown = visibleText(capErrorText(trimSpace(body)));
    Error e(
        shown.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, shown),
        ErrorKind::Api);
    e.withStatus(static_cast<int>(status));
    return e;
  };
  // With exceptions turned off, a body that is not JSON, such as a proxy's HTML page, gives a
  // discarded value instead of a throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return malformed();

  // Parameters after the ';' are dropped and case is ignored, so "application/problem+json;
  // charset=utf-8" still matches below.
  std::string media = toLower(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (media == "application/problem+json") {
    std::string type = text(j, "type");
    std::string title = text(j, "title");
    if (type.empty() && title.empty()) return malformed();
    // "https://.../errors#ERROR_RESOURCE_NOT_FOUND" -> "RESOURCE_NOT_FOUND"
    std::string code = type;
    size_t hash = type.find('#');
    // A URL contributes only its fragment, and without one there is no code. A type that is not a
    // URL is used whole.
    if (type.find("://") != std::string::npos)
      code = hash == std::string::npos ? "" : type.substr(hash + 1);
    if (code.rfind("ERROR_", 0) == 0) code = code.substr(6);
    std::string message = title;
    std::vector<std::string> params;
    for (const auto& p : array(j, "invalid_params")) {
      params.push_back(text(p, "name") + ": " + text(p, "reason"));
    }
    Error e = make(code, message);
    if (!params.empty()) {
      std::string joined;
      for (const auto& p : params) joined += (joined.empty() ? "" : "; ") + p;
      // The parameters follow the status, as in "CODE: title (400) [name: reason; size: reason]",
      // and have a length limit of their own. This is a new Error, so status and code have to be
      // set again.
      Error withParams(e.message() + " [" + visibleText(capErrorText(joined)) + "]",
                       ErrorKind::Api);
      withParams.withStatus(e.status()).withCode(e.code());
      return withParams;
    }
    return e;
  }
  const json* err = field(j, "error");
  if (err == nullptr || !err->is_object()) return malformed();
  std::string code = text(*err, "error_code");
  std::string message = text(*err, "error_message");
  // The second pair of names is tried only when both of the first are empty, so a code and a
  // message never come from different pairs.
  if (code.empty() && message.empty()) {
    code = text(*err, "code");
    message = text(*err, "message");
  }
  if (code.empty() && message.empty()) return malformed();
  return make(code, message);
}

Error credentialsRejected(const std::string& credentials, const Error& reply) {
  Error e(fmt::format("UpCloud rejected {}: {}", credentials, reply.message()), reply.kind());
  // Status and kind are carried over because retryable() judges by them: a 401 is neither 429 nor
  // 500 and above, so it is not sent again.
  e.withStatus(reply.status()).withCode(reply.code()).withCause(reply);
  return e;
}

Result<std::string> apiBaseURL(const std::string& override) {
  std::string v = trimSpace(override);
  if (v.empty()) return std::string(kDefaultAPIHost) + kAPIVersionPrefix;
  // A value that is set is used or refused, never replaced by the public
  // API: a typo must not send a test's requests to the real account.
  auto invalid = [](const std::string& why) {
    return fail(fmt::format("UPCLOUD_DEBUG_API_BASE_URL: {}", why), ErrorKind::Invalid);
  };
  auto notURL = [&] {
    return invalid(
        fmt::format("\"{}\" is not an absolute http or https URL with a host (for "
                    "example https://proxy.example:8443)",
                    v));
  };
  size_t sep = v.find("://");
  if (sep == std::string::npos || sep == 0) return notURL();
  std::string scheme = toLower(v.substr(0, sep));
  std::string rest = v.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (scheme != "http" && scheme != "https") {
    return invalid(fmt::format("unsupported scheme \"{}\"", scheme));
  }
  // Must come before the host is split off: in "user:pw@host" the first colon would make "user"
  // the host. The message leaves the value out, so the password is not printed.
  if (authority.find('@') != std::string::npos) {
    return invalid("credentials in the URL are not supported");
  }
  std::string host;
  std::string port;
  // The colons inside the brackets belong to the IPv6 address, so a port is looked for only after
  // the ']'. host is kept without brackets, the form inet_pton takes here and in isLoopbackHost().
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return invalid("malformed host");
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return invalid("malformed host");
    if (!after.empty()) port = after.substr(1);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return invalid("malformed host");
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
        return invalid(fmt::format("malformed host \"{}\"", host));
      }
    }
  }
  if (host.empty()) return notURL();
  // A colon means a port was announced, unless the authority ends in ']': "[::1]" has none,
  // "[::1]:8443" has one, and "host:" has an empty one, which is refused.
  if (authority.find(':') != std::string::npos && authority.back() != ']') {
    // The length is tested before std::stoi runs: five digits are at most 99999, so the conversion
    // cannot overflow and throw.
    bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return invalid(fmt::format("malformed port \"{}\"", port));
    }
  }
  if (scheme == "http" && !isLoopbackHost(host)) {
    return invalid(
        fmt::format("plain http is allowed only to a loopback host, not \"{}\" (use https)", host));
  }
  return scheme + "://" + authority + kAPIVersionPrefix;
}

// ---- Retries ----

std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int retry,
                                     std::optional<std::chrono::milliseconds> retryAfter,
                                     double jitter) {
  using std::chrono::milliseconds;
  milliseconds backoff = policy.BaseDelay;
  // Stops doubling once MaxDelay is reached, so a large retry number cannot overflow. The default
  // policy gives 1, 2, 4, 8, 16 and then 20 seconds, the last cut down from 32.
  for (int i = 0; i < retry && backoff < policy.MaxDelay; ++i) backoff *= 2;
  backoff = std::min(backoff, policy.MaxDelay);
  jitter = std::clamp(jitter, 0.0, 1.0);
  // A backoff of 8 s becomes 4 s at jitter 0, 6 s at 0.5 and 8 s at 1, which spreads out clients
  // that failed together.
  auto kept = milliseconds(
      static_cast<milliseconds::rep>(static_cast<double>(backoff.count()) * (0.5 + 0.5 * jitter)));
  // The server's wish is not held to MaxDelay: a Retry-After of 60 beats a 20 s backoff. call()
  // gives up instead if that would pass the deadline.
  if (retryAfter && *retryAfter > kept) return *retryAfter;
  return kept;
}

std::optional<std::chrono::milliseconds> parseRetryAfter(const std::string& value,
                                                         std::time_t now) {
  const std::string v = trimSpace(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Longer numbers are capped at 999999 seconds, which also keeps std::stoll within its range.
    if (v.size() > 6) return std::chrono::milliseconds(999999LL * 1000);
    return std::chrono::seconds(std::stoll(v));
  }
  std::time_t at = curl_getdate(v.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // Zero leaves the ordinary backoff in force, since retryDelay() takes the longer of the two.
  if (at <= now) return std::chrono::milliseconds(0);
  return std::chrono::seconds(at - now);
}

bool outcomeUnknown(const Error& e) {
  // An API error means that a reply arrived, so its status alone decides and the transport tests
  // below do not apply.
  if (const Error* api = e.find(ErrorKind::Api)) return api->status() >= 500;
  // The whole chain is searched because send() may wrap a transport error in a DeadlineExceeded
  // one, and the code then sits only on the cause.
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->code() == http::kNotSentCode) return false;
  }
  // A deadline that had passed before the request left sends nothing; one
  // that cut the request short (kind Timeout in the chain) may not.
  if (e.is(ErrorKind::DeadlineExceeded) && !e.is(ErrorKind::Timeout)) return false;
  // A reply arrived but could not be used (malformed, without the uuid): the
  // API acted, and the run stops at once; the next run finds the resource by
  // its name.
  if (e.is(ErrorKind::Invalid)) return false;
  // Every other transport failure.
  return true;
}

namespace {

// POST and PATCH are left out: they are repeated only after a 429 or when nothing was sent.
bool idempotent(const std::string& method) {
  return method == "GET" || method == "PUT" || method == "DELETE";
}

// Whether a failed attempt may be sent again: see RetryPolicy.
bool retryable(const std::string& method, const Error& e) {
  if (e.is(ErrorKind::DeadlineExceeded)) return false;
  if (const Error* api = e.find(ErrorKind::Api)) {
    if (api->status() == 429) return true;
    return api->status() >= 500 && idempotent(method);
  }
  if (e.is(ErrorKind::Invalid)) return false;  // a reply arrived, but not the one expected
  // Tested before the method, so that even a POST goes again when it never left. Only the
  // outermost code is read here, which is why send() copies the code onto the error it builds.
  if (e.code() == http::kNotSentCode) return true;
  return idempotent(method);
}

}  // namespace

// ---- The client ----

Service::Impl::Attempt Service::Impl::send(const Context& ctx, const http::Request& request,
                                           Reply expect) {
  // A copy, because each attempt sets its own timeout while call() reuses the request.
  http::Request req = request;
  // A free connection first: the time waited for one counts against the
  // deadline, and a deadline that passes meanwhile sends nothing.
  std::optional<http::Pool::Lease> connection = Connections.lease(ctx.deadline());
  if (!connection || ctx.expired()) {
    return {fail(Error(fmt::format("{} {}: context deadline exceeded", req.Method, req.URL),
                       ErrorKind::DeadlineExceeded)),
            std::nullopt};
  }
  auto remaining = ctx.remaining();
  // Remembers which limit applies: with 30 s left the deadline does, with 300 s left the 120 s cap
  // does. Only in the first case is a timeout reported as a passed deadline, which ends the
  // retries; otherwise a GET may still be repeated.
  bool deadlineBound = remaining <= kRequestTimeout;
  // Rounded up, so that 0.4 ms left becomes 1 ms and not 0.
  req.Timeout = deadlineBound ? std::chrono::ceil<std::chrono::milliseconds>(remaining)
                              : std::chrono::milliseconds(kRequestTimeout);
  auto res = performTraced(**connection, req, Secrets);
  // Given back before the reply is examined, so a waiting thread can go on and no connection is
  // held during the pause between retries.
  connection.reset();
  if (!res) {
    if (res.error().is(ErrorKind::Timeout) && deadlineBound) {
      Error e(fmt::format("{} {}: context deadline exceeded", req.Method, req.URL),
              ErrorKind::DeadlineExceeded);
      // outcomeUnknown() needs the Timeout in the chain to tell a request that was cut short from
      // one that was never sent.
      e.withCause(res.error());
      return {fail(e), std::nullopt};
    }
    // Rebuilt so that the message passes through redact(). Kind and code must be kept, because
    // retryable() and outcomeUnknown() decide by them.
    Error e(redact(res.error().message()), res.error().kind());
    e.withCode(res.error().code());
    return {fail(e), std::nullopt};
  }
  if (res->Status < 200 || res->Status > 299) {
    Error e = apiError(res->Status, res->ContentType, redact(res->Body));
    if (res->Status == 401) return {fail(credentialsRejected(Credentials, e)), std::nullopt};
    return {fail(std::move(e)), parseRetryAfter(res->header("Retry-After"), std::time(nullptr))};
  }
  // A deletion counts only when the reply says nothing else: 204, or a 2xx
  // without a body. Anything written in a 2xx reply to a DELETE (an error
  // object behind a 200, for one) is not taken for a deletion.
  if (req.Method == "DELETE" && res->Status != 204 && !trimSpace(res->Body).empty()) {
    return {
        fail(fmt::format("{} {}: not deleted: HTTP {} with a reply body: {}", req.Method, req.URL,
                         res->Status, visibleText(capErrorText(redact(trimSpace(res->Body))))),
             ErrorKind::Invalid),
        std::nullopt};
  }
  // A body of blanks counts as empty. Where a reply was expected this is an Invalid error, which
  // is neither retried nor taken for an unknown outcome.
  if (res->Status == 204 || trimSpace(res->Body).empty()) {
    if (expect == Reply::None) return {json(nullptr), std::nullopt};
    return {fail(fmt::format("{} {}: empty reply (HTTP {})", req.Method, req.URL, res->Status),
                 ErrorKind::Invalid),
            std::nullopt};
  }
  // A body is parsed even when Reply::None is expected, so malformed JSON fails such a call too.
  json j = json::parse(res->Body, nullptr, false);
  if (j.is_discarded()) {
    return {fail(fmt::format("{} {}: malformed JSON in the reply (HTTP {})", req.Method, req.URL,
                             res->Status),
                 ErrorKind::Invalid),
            std::nullopt};
  }
  return {std::move(j), std::nullopt};
}

std::chrono::milliseconds Service::Impl::pauseBefore(
    int retry, std::optional<std::chrono::milliseconds> retryAfter) {
  double fraction = [&] {
    // Concurrent calls share one generator, and drawing from it changes its state. The lock covers
    // the draw only, not the pause.
    std::lock_guard<std::mutex> one(JitterMu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(Jitter);
  }();
  return retryDelay(RetryPolicy, retry, retryAfter, fraction);
}

Result<json> Service::Impl::call(const Context& ctx, const char* method, const std::string& path,
                                 const std::optional<ordered_json>& body, Reply expect) {
  UC_TRY(ctx.check());
  // "." and ".." would make the path another resource's (a collection);
  // an identifier never is one.
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find_first_of("/?", at);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + at, end - at);
    if (part == "." || part == "..") {
      return fail(
          fmt::format("{} {}: refused: \"{}\" is not a resource identifier", method, path, part),
          ErrorKind::Invalid);
    }
    // The check ends at the query, where dots are ordinary values.
    if (end < path.size() && path[end] == '?') break;
    at = end + 1;
  }
  http::Request req;
  req.Method = method;
  req.URL = Base + path;
  req.Headers = {"Accept: application/json", "Content-Type: application/json",
                 std::string("User-Agent: upcloud/") + kVersion, Authorization};
  if (body) {
    // dump() throws on a string that is not valid UTF-8, and callers expect a Result, not an
    // exception.
    try {
      req.Body = body->dump();
    } catch (const std::exception& e) {
      return fail(fmt::format("encode {} {}: {}", method, path, e.what()), ErrorKind::Invalid);
    }
  }
  // retry counts the repeats so far, so a MaxRetries of 5 allows six sends in all. Each way out of
  // the loop after a failure returns the last attempt's error.
  for (int retry = 0;; ++retry) {
    Attempt attempt = send(ctx, req, expect);
    if (attempt.Reply) return std::move(attempt.Reply);
    const Error& e = attempt.Reply.error();
    if (retry >= RetryPolicy.MaxRetries || !retryable(req.Method, e)) return attempt.Reply;
    auto pause = pauseBefore(retry, attempt.RetryAfter);
    // A pause that would use up the remaining time is not begun: the caller gets the real error at
    // once rather than a deadline error later.
    if (pause >= ctx.remaining()) return attempt.Reply;
    if (!sleepUnlessInterrupted(pause)) return attempt.Reply;
    if (ctx.expired()) return attempt.Reply;
  }
}

Result<json> Service::Impl::callAllPages(const Context& ctx, const std::string& path) {
  // A path that already carries a query, such as a label filter, is extended with '&'.
  const char* joiner = path.find('?') == std::string::npos ? "?" : "&";
  json all = json::array();
  json previous;
  // 250 items arrive as pages of 100, 100 and 50, and the short page ends the loop. With exactly
  // 200, a third and empty page does.
  for (size_t offset = 0;; offset += kPageLimit) {
    UC_TRY_ASSIGN(
        json reply,
        call(ctx, "GET", fmt::format("{}{}limit={}&offset={}", path, joiner, kPageLimit, offset)));
    const json& items = listReply(reply);
    // Without this, a server that ignores offset would send the same full page forever. Short
    // pages need no test, since they end the loop anyway.
    if (items.size() >= static_cast<size_t>(kPageLimit) && offset > 0 && items == previous) {
      return fail(fmt::format("GET {}: the list repeats its page at offset {}", path, offset),
                  ErrorKind::Invalid);
    }
    for (const auto& item : items) all.push_back(item);
    if (items.size() < static_cast<size_t>(kPageLimit)) return all;
    // Copied because items refers into reply, which is gone by the next round.
    previous = items;
  }
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to destroy it, and
// the header only declares that type.
Service::~Service() = default;
// The moved-from Service is left with a null impl_, so it may only be destroyed or assigned to.
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;

const std::string& Service::baseURL() const { return impl_->Base; }

void Service::setRetryPolicy(const RetryPolicy& policy) { impl_->RetryPolicy = policy; }
CredentialSource Service::credentialSource() const { return impl_->Source; }
const std::string& Service::credentialsDescription() const { return impl_->Credentials; }

Result<Service> newService(const std::string& token) {
  auto found = findCredentials(token);
  if (!found) return failWrap(found.error(), "create UpCloud client: {}");
  auto impl = std::make_unique<Service::Impl>();
  impl->Source = found->Source;
  impl->Credentials = found->Description;
  // A token takes precedence; username and password are used only when there is none.
  if (!found->Token.empty()) {
    impl->Authorization = "Authorization: Bearer " + found->Token;
    impl->Secrets = {found->Token};
  } else {
    std::string encoded = base64Encode(found->Username + ":" + found->Password);
    impl->Authorization = "Authorization: Basic " + encoded;
    // The encoded pair is listed beside the password because it is what goes over the wire and
    // decodes straight back to it.
    impl->Secrets = {found->Password, encoded};
  }
  // A bad value of the variable fails the creation of the client, so no request can go out to an
  // unintended host.
  auto base = apiBaseURL(envValue("UPCLOUD_DEBUG_API_BASE_URL"));
  if (!base) return failWrap(base.error(), "create UpCloud client: {}");
  impl->Base = *base;
  return Service(std::move(impl));
}

}  // namespace upcloud::cloud
