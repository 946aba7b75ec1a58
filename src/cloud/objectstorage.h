// The managed S3-compatible object storage the hold service keeps its blobs
// in: one instance in a region the API offers for the zone, with a user
// holding a policy with full S3 access, an access key and a bucket, all named
// by the S3 name; and the rediscovery of the connection values of an instance
// that exists already.
#pragma once

#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"
#include "core/state.h"
#include "ui/reporter.h"

namespace upcloud::cloud {

// The policy attached to the storage's user when the service offers it, and
// the system policy every service has (full S3 access) attached otherwise.
inline constexpr const char* kObjectStorageUserPolicy = "admin";
inline constexpr const char* kObjectStorageFallbackPolicy = "ECSS3FullAccess";

// The built-in region for a zone identifier, by its first three characters:
// "us-" us-east-1; "de-", "fi-", "nl-", "es-", "pl-", "se-" europe-1; "au-"
// australia-1; "sg-" singapore-1; anything else us-east-1. Used as it is
// when the API lists it, and when the region list cannot be read.
std::string objectStorageRegion(const std::string& zone);

// The region a new instance for the zone goes to, among the listed regions
// that accept new instances, by the first rule that finds one:
//   1. the built-in region of the zone (objectStorageRegion);
//   2. a region whose primary zone is the zone, else the first whose member
//      zones include it;
//   3. a region whose primary zone has the zone's country prefix ("us-");
//   4. a region whose primary zone is on the zone's continent (Europe,
//      Asia-Pacific, the Americas; by country prefix).
// Among several in rules 3 and 4 the nearest primary zone wins (by the
// location of the zones' cities, where known), else the first in API order.
// Errors: "no object-storage region serves zone <zone> (regions offered:
// <names>)".
[[nodiscard]] Result<std::string> chooseObjectStorageRegion(
    const std::string& zone, const std::vector<ObjectStorageRegion>& regions);

// "https://" followed by the first non-empty endpoint domain name in API
// order, or empty when there is none.
std::string objectStorageEndpoint(const std::vector<ObjectStorageEndpoint>& endpoints);

// What a creation yields: the record for the state file, the secret access
// key, which exists only here (it is not part of the state), and the policy
// attached to the user.
struct ProvisionedObjectStorage {
  ObjectStorageState State;
  std::string SecretKey;
  std::string Policy;
};

// Reads the region list and chooses the zone's region
// (chooseObjectStorageRegion); when the list cannot be read, takes the
// built-in region and says so in one line. Then creates the instance s3Name
// in that region (showing "  Created: <uuid> (region: <region>)"), its user
// s3Name, the user's policy ("admin", or ECSS3FullAccess when the service
// refuses "admin" as unknown; showing "  User policy: <name>"), an access
// key and the bucket s3Name, one request each and in that order. Errors:
// "choose region: <cause>" (nothing is created), "create storage: <cause>",
// "create user: <cause>", "attach policy: <cause>", "create access key:
// <cause>", "create bucket: <cause>". What was created before a failing step
// stays in the account.
[[nodiscard]] Result<ProvisionedObjectStorage> provisionObjectStorage(const Context& ctx,
                                                                      Service& svc,
                                                                      ui::Reporter& out,
                                                                      const std::string& zone,
                                                                      const std::string& s3Name);

// Reads an existing instance back: the endpoint, the region the API reports,
// the first bucket not marked deleted and the first access key whose status
// is exactly "Active" (users and keys in API order). A failed bucket or user
// listing leaves that value empty without an error. Errors: "get object
// storage <uuid>: <cause>".
[[nodiscard]] Result<ObjectStorageState> lookupObjectStorage(const Context& ctx, Service& svc,
                                                             const std::string& uuid);

}  // namespace upcloud::cloud
