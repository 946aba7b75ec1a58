/*
 * Carries out deletions that the API finishes some time after it has answered, by asking again
 * until the resource is gone or a limit is reached. The waits share one pattern: call, sort the
 * answer with isGone, isInUse or the HTTP status, check for an interrupt, then sleep through
 * sleepWithin, which keeps to the Context's deadline. A 404 counts as success throughout, so a
 * teardown that stopped halfway can be run again. For object storage the order is fixed: buckets,
 * users, the wait for an empty bucket list, and the instance last.
 */
#include "cloud/deletion.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "cloud/loadbalancer.h"
#include "core/interrupt.h"
#include "core/strings.h"

namespace upcloud::cloud {

namespace {

// The API's own answer within the error, or null when there is none, as the callers must check
// before reading status or code.
const Error* apiError(const Error& error) { return error.find(ErrorKind::Api); }

// Sleeps d, or until the deadline when that comes first; false when the
// deadline has come or the run was interrupted.
bool sleepWithin(const Context& ctx, std::chrono::milliseconds d) {
  auto remaining = ctx.remaining();
  // With 300 ms left and a wait of 1000 ms, this sleeps the 300 ms and returns false, so the
  // caller does not start another call after the deadline.
  if (remaining <= d) {
    (void)sleepUnlessInterrupted(remaining);
    return false;
  }
  // An interrupt ends the wait as its deadline would.
  return sleepUnlessInterrupted(d);
}

// A name from the API is shown as it is only when it is a plain bucket
// name; anything else goes quoted, control bytes escaped.
std::string shownBucketName(const std::string& name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  return plain ? name : goQuote(name);
}

}  // namespace

bool isGone(const Error& error) {
  const Error* api = apiError(error);
  return api != nullptr && api->status() == 404;
}

bool isInUse(const Error& error) {
  const Error* api = apiError(error);
  if (api == nullptr) return false;
  return api->status() == 409 || api->code() == "NETWORK_NOT_EMPTY" ||
         api->code() == "RESOURCE_IN_USE";
}

Status waitForLoadBalancerGone(const Context& ctx, Service& svc, const std::string& uuid,
                               const PollIntervals& intervals) {
  std::chrono::milliseconds interval = intervals.First;
  std::string lastState = "delete requested";
  int failures = 0;
  for (;;) {
    auto lb = svc.getLoadBalancer(ctx, uuid);
    if (lb) {
      // Only successive failures count towards kWaitRetries; one good answer starts the count
      // afresh.
      failures = 0;
      // The last known state is kept for the deadline message when an answer comes without one.
      if (!lb->OperationalState.empty()) lastState = lb->OperationalState;
    } else if (isGone(lb.error())) {
      return {};
    } else if (lb.error().is(ErrorKind::DeadlineExceeded)) {
      return failWrap(lb.error(), "load balancer {} is still being deleted ({}): {}", uuid,
                      lastState);
    } else {
      const Error* api = apiError(lb.error());
      // The order of the tests matters: an error without an API answer, or with a status below
      // 500, ends the wait at once, and only server errors reach the increment.
      if (api == nullptr || api->status() < 500 || ++failures > kWaitRetries) {
        return fail(lb.error());
      }
    }
    UC_TRY(checkInterrupt());
    if (!sleepWithin(ctx, interval)) {
      return failWrap(Context::deadlineError(), "load balancer {} is still being deleted ({}): {}",
                      uuid, lastState);
    }
    UC_TRY(checkInterrupt());
    // With the default intervals the waits are 1000, 2000, 4000 and then 5000 ms from there on.
    interval = std::min(interval * 2, intervals.Longest);
  }
}

Status deleteNetworkWhenFree(const Context& ctx, Service& svc, const std::string& uuid,
                             std::chrono::milliseconds first) {
  std::chrono::milliseconds wait = first;
  for (int attempt = 1;; ++attempt) {
    auto deleted = svc.deleteNetwork(ctx, uuid);
    // Success, an error other than "in use" and the last attempt all leave here with the API's own
    // answer. With five attempts and a first wait of 2000 ms, the waits between them are 2, 4, 8
    // and 16 seconds, 30 in all.
    if (deleted || !isInUse(deleted.error()) || attempt >= kNetworkDeleteAttempts) return deleted;
    UC_TRY(checkInterrupt());
    // When the time runs out, the caller gets the "in use" error rather than a deadline error, as
    // it tells what stood in the way.
    if (!sleepWithin(ctx, wait)) return deleted;
    UC_TRY(checkInterrupt());
    wait *= 2;
  }
}

Status confirmGone(const Context& ctx, const std::string& what, const std::function<Status()>& get,
                   std::chrono::milliseconds interval) {
  for (int look = 1;; ++look) {
    Status st = get();
    // The sense is inverted here: a get that succeeds means the resource still exists, and a 404
    // is the success being waited for.
    if (!st && isGone(st.error())) return {};
    if (!st) return failWrap(st.error(), "confirm deletion of {}: {}", what);
    // The last look is not followed by a sleep, so five looks take four intervals. Leaving through
    // the deadline below ends in the same "still there" error.
    if (look >= kConfirmLooks) break;
    UC_TRY(checkInterrupt());
    if (!sleepWithin(ctx, interval)) break;
    UC_TRY(checkInterrupt());
  }
  return fail(fmt::format("{} is still there after its deletion", what));
}

std::vector<std::string> certificateBundleNames(const std::vector<std::string>& domains) {
  std::vector<std::string> names;
  for (const auto& d : domains) {
    std::string name = lbCertificateName(d);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::vector<CertificateBundle> bundlesNamed(const std::vector<CertificateBundle>& bundles,
                                            const std::vector<std::string>& names) {
  std::vector<CertificateBundle> out;
  for (const auto& b : bundles) {
    if (std::find(names.begin(), names.end(), b.Name) != names.end()) out.push_back(b);
  }
  return out;
}

int64_t StorageUsage::objects() const {
  int64_t n = 0;
  for (const auto& b : Buckets) n += b.TotalObjects;
  return n;
}

int64_t StorageUsage::bytes() const {
  int64_t n = 0;
  for (const auto& b : Buckets) n += b.TotalSizeBytes;
  return n;
}

Result<StorageUsage> objectStorageUsage(const Context& ctx, Service& svc, const std::string& uuid) {
  UC_TRY_ASSIGN(std::vector<Bucket> buckets, svc.listBuckets(ctx, uuid));
  StorageUsage usage;
  for (auto& b : buckets) {
    // Buckets marked deleted can stay listed for a while; counting them would overstate what is
    // still held.
    if (!b.Deleted) usage.Buckets.push_back(std::move(b));
  }
  return usage;
}

std::string usageText(int64_t objects, int64_t bytes) {
  std::string count = fmt::format("{} object{}", objects, objects == 1 ? "" : "s");
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000) return fmt::format("{}, {} B", count, bytes);
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  value /= 1000;
  // Divides by 1000 until the value is below 1000 or the units run out, so huge sizes stay in PB.
  // For 1234567 bytes: 1234.567 kB, then 1.234567 MB, shown as "1.2 MB".
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{}, {:.1f} {}", count, value, kUnits[unit]);
}

Status waitForBucketsGone(const Context& ctx, Service& svc, const std::string& uuid,
                          const PollIntervals& intervals, const std::vector<std::string>* deleted) {
  std::chrono::milliseconds interval = intervals.First;
  std::string left = "the list was not read";
  // Captures left by reference, so the message carries the most recent listing and not the text
  // from before the loop.
  auto stillListed = [&](const Error& cause) {
    return failWrap(cause, "object storage {} still lists {}: {}", uuid, left);
  };
  int failures = 0;
  for (;;) {
    auto buckets = svc.listBuckets(ctx, uuid);
    if (buckets) {
      if (buckets->empty()) return {};
      failures = 0;
      std::string names;
      // Goes through the whole list on each poll, both to rebuild the names for the deadline
      // message and to catch a bucket that turned up since the last one.
      for (const auto& b : *buckets) {
        // A bucket nobody asked to delete does not go by waiting: what it
        // holds was never shown to be deleted.
        if (deleted != nullptr && !b.Deleted &&
            std::find(deleted->begin(), deleted->end(), b.Name) == deleted->end()) {
          return fail(Error(fmt::format("object storage {} holds bucket {}, which was not there to "
                                        "be deleted",
                                        uuid, shownBucketName(b.Name)),
                            ErrorKind::Invalid));
        }
        names +=
            (names.empty() ? "" : ", ") + shownBucketName(b.Name) + (b.Deleted ? " (deleted)" : "");
      }
      left = fmt::format("{} bucket(s) ({})", buckets->size(), names);
    } else if (isGone(buckets.error())) {
      return {};
    } else if (buckets.error().is(ErrorKind::DeadlineExceeded)) {
      // Whether the deadline came during a listing or between two, what is
      // left is the news.
      return stillListed(Context::deadlineError());
    } else {
      const Error* api = apiError(buckets.error());
      // The same rule as in waitForLoadBalancerGone: only server errors are retried, and only so
      // many in a row.
      if (api == nullptr || api->status() < 500 || ++failures > kWaitRetries) {
        return fail(buckets.error());
      }
    }
    UC_TRY(checkInterrupt());
    if (!sleepWithin(ctx, interval)) return stillListed(Context::deadlineError());
    UC_TRY(checkInterrupt());
    interval = std::min(interval * 2, intervals.Longest);
  }
}

Status deleteObjectStorageWith(const Context& ctx, Service& svc, const std::string& uuid,
                               const StorageContents& contents, const PollIntervals& intervals) {
  std::vector<std::string> deleted;
  for (const auto& b : contents.Buckets) {
    // The first real failure stops the work, leaving later buckets, the users and the instance in
    // place. A 404 means the bucket went earlier and is no failure.
    if (auto st = svc.deleteBucket(ctx, uuid, b.Name); !st && !isGone(st.error())) {
      return failWrap(st.error(), "delete bucket {}: {}", b.Name);
    }
    // Noted also when the answer was 404. The list may still show the bucket without its deleted
    // mark, and waitForBucketsGone would otherwise take it for one that nobody asked to delete.
    deleted.push_back(b.Name);
  }
  for (const auto& u : contents.Users) {
    if (auto st = svc.deleteUser(ctx, uuid, u.Username); !st && !isGone(st.error())) {
      return failWrap(st.error(), "delete user {}: {}", u.Username);
    }
  }
  // The instance goes only once its deleted buckets have left the list.
  if (auto st = waitForBucketsGone(ctx, svc, uuid, intervals, &deleted); !st) {
    return failWrap(st.error(), "wait for deleted buckets: {}");
  }
  // The wait above also succeeds when the instance itself has vanished, in which case this call's
  // 404 is success too.
  if (auto st = svc.deleteObjectStorage(ctx, uuid); !st && !isGone(st.error())) {
    return failWrap(st.error(), "delete instance: {}");
  }
  return {};
}

Status deleteObjectStorageAndContents(const Context& ctx, Service& svc, const std::string& uuid,
                                      const PollIntervals& intervals) {
  StorageContents contents;
  // Both lists are read before anything is deleted, so a failure to list leaves the instance as it
  // was.
  auto buckets = svc.listBuckets(ctx, uuid);
  if (!buckets && isGone(buckets.error())) return {};
  if (!buckets) return failWrap(buckets.error(), "list buckets: {}");
  for (auto& b : *buckets) {
    // A bucket already marked deleted is not deleted again, but waitForBucketsGone still waits for
    // it to leave the list.
    if (!b.Deleted) contents.Buckets.push_back(std::move(b));
  }
  auto users = svc.listUsers(ctx, uuid);
  if (!users && isGone(users.error())) return {};
  if (!users) return failWrap(users.error(), "list users: {}");
  contents.Users = std::move(*users);
  return deleteObjectStorageWith(ctx, svc, uuid, contents, intervals);
}

}  // namespace upcloud::cloud
