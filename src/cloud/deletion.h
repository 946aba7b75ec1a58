// What taking a deployment apart needs from the API beyond one DELETE each:
// the wait until a deleted load balancer is really gone, the network deleted
// once nothing holds it any more, the certificate bundles found by the names
// the tool gives them, and the object storage emptied and deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"

namespace upcloud::cloud {

// Whether a failed call says the resource does not exist (HTTP 404): for a
// deletion, the resource is gone.
bool isGone(const Error& error);

// Whether a failed call says the resource is still used by another one
// (HTTP 409, or the API's NETWORK_NOT_EMPTY / RESOURCE_IN_USE codes).
bool isInUse(const Error& error);

// The intervals of waitForLoadBalancerGone: the first poll at once, then
// intervals doubling from the first to the longest.
struct PollIntervals {
  std::chrono::milliseconds First{1000};
  std::chrono::milliseconds Longest{5000};
};

// After DELETE /load-balancer/{uuid}, the API keeps answering the load
// balancer (operational state "delete-server" and others) for a while. Polls
// GET /load-balancer/{uuid} until it answers 404 and succeeds then. Up to
// kWaitRetries successive failures with HTTP status >= 500 are retried; any
// other failure ends the wait with that error. When the deadline comes
// first: "load balancer <uuid> is still being deleted (<state>): context
// deadline exceeded" (kind DeadlineExceeded in the chain). An interrupt ends
// the wait between two polls (kind Interrupted).
[[nodiscard]] Status waitForLoadBalancerGone(const Context& ctx, Service& svc,
                                             const std::string& uuid,
                                             const PollIntervals& intervals = {});

// How often deleteNetworkWhenFree asks again while the network is in use,
// and the first wait between the attempts (doubling after each).
inline constexpr int kNetworkDeleteAttempts = 5;
inline constexpr std::chrono::milliseconds kNetworkRetryFirst{2000};

// DELETE /network/{uuid}; while the API answers that the network is still in
// use (isInUse), asks again up to kNetworkDeleteAttempts times in all, with
// waits doubling from `first`, within the deadline. The last answer's error
// otherwise; an interrupt between the attempts ends them (kind Interrupted).
[[nodiscard]] Status deleteNetworkWhenFree(const Context& ctx, Service& svc,
                                           const std::string& uuid,
                                           std::chrono::milliseconds first = kNetworkRetryFirst);

// After a deletion the API answered as done: asks what (a GET) until it
// answers 404, up to kConfirmLooks times a second apart within the deadline.
// Success only on that 404; a resource still there fails with "<what> is
// still there after its deletion", any other answer with
// "confirm deletion of <what>: <cause>". The record may be dropped only then.
inline constexpr int kConfirmLooks = 5;
[[nodiscard]] Status confirmGone(const Context& ctx, const std::string& what,
                                 const std::function<Status()>& get,
                                 std::chrono::milliseconds interval = std::chrono::seconds(1));

// The names of the certificate bundles the tool creates for these domains
// (lbCertificateName), each once, in domain order.
std::vector<std::string> certificateBundleNames(const std::vector<std::string>& domains);

// The bundles of the list whose names are among names, in list order.
std::vector<CertificateBundle> bundlesNamed(const std::vector<CertificateBundle>& bundles,
                                            const std::vector<std::string>& names);

// What the object storage holds: its buckets that are not marked deleted.
struct StorageUsage {
  std::vector<Bucket> Buckets;
  int64_t objects() const;
  int64_t bytes() const;
};
[[nodiscard]] Result<StorageUsage> objectStorageUsage(const Context& ctx, Service& svc,
                                                      const std::string& uuid);

// "12 objects, 3.4 MB": a bucket's (or the sum's) object count and size, in
// decimal units.
std::string usageText(int64_t objects, int64_t bytes);

// The intervals of the wait for deleted buckets to leave the list.
inline constexpr PollIntervals kBucketPollIntervals{std::chrono::milliseconds(500),
                                                    std::chrono::milliseconds(5000)};

// A deleted bucket stays in the instance's bucket list (marked deleted) for
// minutes, and while any is listed the instance cannot be deleted. Polls
// GET .../buckets (the first poll at once) until the list is empty (or the
// instance is gone). Up to kWaitRetries successive failures with HTTP status
// >= 500 are retried; any other failure ends the wait with that error. When
// the deadline comes first: "object storage <uuid> still lists <n>
// bucket(s) (<name>, <name> (deleted), ...): context deadline exceeded"
// (kind DeadlineExceeded in the chain). An interrupt ends the wait between
// two polls (kind Interrupted).
//
// With `deleted` (the names of the buckets the caller has just deleted), a
// listed bucket that is neither marked deleted nor among them ends the wait
// at once: "object storage <uuid> holds bucket <name>, which was not there to
// be deleted" (kind Invalid). Without it, every listed bucket is waited for.
[[nodiscard]] Status waitForBucketsGone(const Context& ctx, Service& svc, const std::string& uuid,
                                        const PollIntervals& intervals = kBucketPollIntervals,
                                        const std::vector<std::string>* deleted = nullptr);

// What an instance holds that goes before it: its buckets not marked
// deleted and its users (with their access keys and policies).
struct StorageContents {
  std::vector<Bucket> Buckets;
  std::vector<ObjectStorageUser> Users;
};

// Deletes the instance with exactly these contents, as a look before found
// them, in this order: each bucket, each user, then, once the bucket list is
// empty (waitForBucketsGone), the instance. A part the API no longer knows
// counts as deleted. A bucket the list shows that is not marked deleted and
// is not among the contents (made since the look) is not deleted: the wait
// ends at once with "object storage <uuid> holds bucket <name>, which was
// not there to be deleted" and the instance stays. Errors: "delete bucket
// <name>: <cause>", "delete user <name>: <cause>", "wait for deleted
// buckets: <cause>", "delete instance: <cause>".
[[nodiscard]] Status deleteObjectStorageWith(const Context& ctx, Service& svc,
                                             const std::string& uuid,
                                             const StorageContents& contents,
                                             const PollIntervals& intervals = kBucketPollIntervals);

// Lists what the instance holds ("list buckets: <cause>", "list users:
// <cause>") and deletes it with that (deleteObjectStorageWith). An instance
// that is gone already is success.
[[nodiscard]] Status deleteObjectStorageAndContents(
    const Context& ctx, Service& svc, const std::string& uuid,
    const PollIntervals& intervals = kBucketPollIntervals);

}  // namespace upcloud::cloud
