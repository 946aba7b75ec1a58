// Internals of the API client that the files of its families share: the
// tolerant JSON readers, the request-body writers and the one request path
// every operation goes through (Service::Impl). Not for use outside
// src/cloud/api*.cpp.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cloud/api.h"
#include "cloud/http.h"

namespace upcloud::cloud {

namespace wire {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- Tolerant readers: a missing key, a null or a value of another type
// gives the empty value. The classic API sends several numbers as strings
// and booleans as "yes"/"no". ----

// The value under key, or nullptr when the key is missing or null.
const json* field(const json& obj, const char* key);
// A string, or a number or boolean in its text form.
std::string text(const json& obj, const char* key);
// A number, also from a string of decimal digits.
int64_t number(const json& obj, const char* key);
// The API's booleans: true, "true", "yes", 1 and "1" are true, all else false.
bool flag(const json& obj, const char* key);
// A bare array under key, or an empty one.
const json& array(const json& obj, const char* key);
// The classic API's double wrapping: {"zones": {"zone": [...]}}. An absent
// wrapper, or one holding a single object instead of a list, is tolerated.
json wrapped(const json& obj, const char* outer, const char* inner);
// The strings of a list; other values are skipped.
std::vector<std::string> strings(const json& list);
// The object under its type name ({"server": {...}}), or the reply itself
// when it is not wrapped.
const json& unwrap(const json& reply, const char* key);

// Labels as a reply carries them: a flat array of {"key","value"}, or the
// server's wrapped {"label": [...]}.
std::vector<Label> labels(const json& obj);
// Labels as a flat array of {"key","value"}.
ordered_json encodeLabels(const std::vector<Label>& labels);

template <typename T, typename F>
std::vector<T> decodeAll(const json& list, F decode) {
  std::vector<T> out;
  for (const auto& item : list) out.push_back(decode(item));
  return out;
}

// A list reply of the newer APIs: the array itself, or an empty one.
const json& listReply(const json& reply);

// ---- Request bodies: empty strings and zero numbers are left out ----

void putText(ordered_json& obj, const char* key, const std::string& value);
// A number sent as a decimal string, as the classic API wants it.
void putNumberText(ordered_json& obj, const char* key, int64_t value);

// ---- Records and their keys ----

// One key of an API object and the member of T that holds its value.
template <typename T>
struct Key {
  const char* Name;
  std::variant<std::string T::*, int64_t T::*, bool T::*> Member;
};

inline void readInto(const json& obj, const char* key, std::string& v) { v = text(obj, key); }
inline void readInto(const json& obj, const char* key, int64_t& v) { v = number(obj, key); }
inline void readInto(const json& obj, const char* key, bool& v) { v = flag(obj, key); }

// A T{} with the listed keys of obj read into their members (text(),
// number(), flag()).
template <typename T>
T decodeKeys(const json& obj, std::initializer_list<Key<T>> keys) {
  T out{};
  for (const Key<T>& k : keys) {
    std::visit([&](auto member) { readInto(obj, k.Name, out.*member); }, k.Member);
  }
  return out;
}

// How encodeKeys sends numbers: as JSON numbers, or as decimal strings.
enum class Numbers { AsNumbers, AsText };

// Puts the listed members of from into obj under their keys, in list order,
// leaving out empty strings and zero numbers; booleans go as "yes"/"no".
template <typename T>
void encodeKeys(ordered_json& obj, const T& from, std::initializer_list<Key<T>> keys,
                Numbers numbers = Numbers::AsNumbers) {
  for (const Key<T>& k : keys) {
    std::visit(
        [&](auto member) {
          const auto& v = from.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            putText(obj, k.Name, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            obj[k.Name] = v ? "yes" : "no";
          } else if (numbers == Numbers::AsText) {
            putNumberText(obj, k.Name, v);
          } else if (v != 0) {
            obj[k.Name] = v;
          }
        },
        k.Member);
  }
}

// One path segment, percent-encoded.
inline std::string seg(const std::string& s) { return http::escapeSegment(s); }

}  // namespace wire

struct Service::Impl {
  // The connections: a run's threads (two servers' waits, look-ups side by
  // side) share the client, each request on a connection of its own, up to
  // kMaxConnections at once; a request beyond them waits for a free one.
  http::Pool Connections{kMaxConnections};
  // One draw of the jitter at a time.
  std::mutex JitterMu;
  cloud::RetryPolicy RetryPolicy;
  std::string Base;
  std::string Authorization;  // the whole header
  CredentialSource Source = CredentialSource::TokenFlag;
  // The token, or the password and the encoded credentials: kept out of
  // every error text, should a proxy or server echo them.
  std::vector<std::string> Secrets;
  // Which credentials were sent and where they came from, for the error of a
  // 401 reply: "the API token from --token", "the API token from
  // UPCLOUD_TOKEN", "the username and password from UPCLOUD_USERNAME and
  // UPCLOUD_PASSWORD".
  std::string Credentials;

  std::string redact(std::string s) const {
    for (const auto& secret : Secrets) {
      if (secret.empty()) continue;
      for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at)) {
        s.replace(at, secret.size(), "[redacted]");
      }
    }
    return s;
  }

  // Sends one request; the parsed JSON reply. A reply without a body is null
  // for operations that expect none (Reply::None) and an error otherwise.
  enum class Reply { Body, None };
  // Sends again what RetryPolicy allows.
  Result<wire::json> call(const Context& ctx, const char* method, const std::string& path,
                          const std::optional<wire::ordered_json>& body = std::nullopt,
                          Reply expect = Reply::Body);

  // Every page of a paged list (load balancers, certificate bundles,
  // load-balancer plans, object storages, their users and buckets): GET
  // path with limit=kPageLimit&offset=N (after the path's own query, if
  // any), from offset 0 until a page holds fewer than kPageLimit items; the
  // items of all pages in order, as one array. A reply that is not an array
  // counts as an empty page. A full page that repeats the one before (a
  // service that ignores the offset) ends it with an error rather than
  // looping: "GET <path>: the list repeats its page at offset <N>".
  Result<wire::json> callAllPages(const Context& ctx, const std::string& path);

  // One attempt of call(): the reply's JSON, or the error with the pause a
  // Retry-After header asked for.
  struct Attempt {
    Result<wire::json> Reply;
    std::optional<std::chrono::milliseconds> RetryAfter;
  };
  Attempt send(const Context& ctx, const http::Request& request, Reply expect);
  // The pause before retry number `retry`, with a fresh jitter.
  std::chrono::milliseconds pauseBefore(int retry,
                                        std::optional<std::chrono::milliseconds> retryAfter);
  std::mt19937_64 Jitter{std::random_device{}()};
};

}  // namespace upcloud::cloud
