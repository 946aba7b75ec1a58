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
#include "cloud/labels.h"
#include "core/error.h"
#include "core/state.h"
#include "ui/reporter.h"

namespace upcloud::cloud {

// The policy attached to the storage's user when the service offers it, and
// the system policy every service has (full S3 access) attached otherwise.
inline constexpr const char* kObjectStorageUserPolicy = "admin";
inline constexpr const char* kObjectStorageFallbackPolicy = "ECSS3FullAccess";

// The built-in region for a zone identifier, by its first three characters,
// as the recorded region list names them: "de-" europe-2; "se-" europe-3;
// the other European ones ("fi-", "uk-", "dk-", "nl-", "es-", "pl-")
// europe-1; "au-" and "sg-" apac-1; "us-" and anything else us-1. Used as it
// is when the API lists it, and when the region list cannot be read.
std::string objectStorageRegion(const std::string& zone);

// The region a new instance for the zone goes to, among the listed regions
// that accept new instances, by the first rule that finds one:
//   1. the built-in region of the zone (objectStorageRegion), for a zone of
//      a known country prefix (the table's catch-all is not a choice);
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

// ---- The parts of a creation, one request each, for a caller that records
// each part the moment it exists. A part whose request fails with an unknown
// outcome (outcomeUnknown) is looked up before it is sent again. `fresh`
// says the instance was created by this run, so nothing is looked up before
// a part is made: a new instance holds nothing yet. ----

// The region for an instance in the zone: read from the region list and
// chosen by chooseObjectStorageRegion ("choose region: <cause>" when none
// serves the zone); when the list cannot be read, the built-in region, said
// in the line "  Region list unavailable (<cause>); using the built-in
// region <region>".
[[nodiscard]] Result<std::string> chooseStorageRegion(const Context& ctx, Service& svc,
                                                      ui::Reporter& out, const std::string& zone);

// Sends the creation of the instance s3Name in the region (network: public
// IPv4) and returns the instance as the reply has it; when the reply was
// lost, the instance found by that name. Errors: "create storage: <cause>",
// "create storage: reply has no uuid".
// The instance carries the owner's labels; the look-up after a lost reply
// adopts only the owner's, in that region.
[[nodiscard]] Result<ObjectStorage> requestObjectStorage(const Context& ctx, Service& svc,
                                                         const std::string& region,
                                                         const std::string& s3Name,
                                                         const Owner& owner = {});

// The user `username` of the instance, created when it is not there.
// Errors: "create user: <cause>" (the listing's failure included).
struct StorageUser {
  ObjectStorageUser User;
  bool Created = false;
};
[[nodiscard]] Result<StorageUser> ensureStorageUser(const Context& ctx, Service& svc,
                                                    const std::string& uuid,
                                                    const std::string& username, bool fresh);

// Attaches policy to the user unless the user has it; true when attached
// now. Errors: "attach policy: <cause>".
[[nodiscard]] Result<bool> ensureUserPolicy(const Context& ctx, Service& svc,
                                            const std::string& uuid, const ObjectStorageUser& user,
                                            const std::string& policy);

// The user's storage policy: "admin" when the instance's policy list
// (GET .../policies) has it, else ECSS3FullAccess (full S3 access, what the
// hold needs), attached unless the user has one of the two. Attached says
// it was attached now. Errors: "attach policy: list policies: <cause>",
// "attach policy: <cause>".
struct StoragePolicy {
  std::string Name;
  bool Attached = false;
};
[[nodiscard]] Result<StoragePolicy> ensureStoragePolicy(const Context& ctx, Service& svc,
                                                        const std::string& uuid,
                                                        const ObjectStorageUser& user);

// Whether nothing has ever signed a request with the key: its last use is
// the API's zero time, not given, or at or before the key's creation (the
// API's reads show the creation time until the key is used). A time that
// cannot be read counts as a use.
bool neverUsed(const AccessKey& key);

// Creates an access key for the user. When the reply is lost its secret is
// lost with it: the user's keys that were never used and are not in `keep`
// are deleted before one more is created. Errors: "create access key:
// <cause>".
[[nodiscard]] Result<AccessKey> createAccessKeyOnce(const Context& ctx, Service& svc,
                                                    const std::string& uuid,
                                                    const std::string& username,
                                                    const std::vector<std::string>& keep);

// The bucket `name` of the instance (one not marked deleted), created when it
// is not there; true when created now. Errors: "create bucket: <cause>".
[[nodiscard]] Result<bool> ensureBucket(const Context& ctx, Service& svc, const std::string& uuid,
                                        const std::string& name, bool fresh);

// Chooses the region (chooseStorageRegion), then creates the instance s3Name
// in that region (showing "  Created: <uuid> (region: <region>)"), its user
// s3Name, the user's policy ("admin" when the instance lists it, else
// ECSS3FullAccess; showing "  User policy: <name>"), an access
// key (showing "  S3 Secret Key: <key>" as soon as its reply arrives, so
// that no later failure can lose it) and the bucket s3Name, one request each and in that order
// (each sent again only after a look-up found it missing). Errors: "choose region: <cause>"
// (nothing is created), "create storage: <cause>", "create user: <cause>", "attach policy:
// <cause>", "create access key: <cause>", "create bucket: <cause>". What was created before a
// failing step stays in the account.
[[nodiscard]] Result<ProvisionedObjectStorage> provisionObjectStorage(
    const Context& ctx, Service& svc, ui::Reporter& out, const std::string& zone,
    const std::string& s3Name, const Owner& owner = {});

// Reads an existing instance back: the endpoint, the region the API reports,
// the first bucket not marked deleted and the first access key whose status
// is exactly "Active" (users and keys in API order). A failed bucket or user
// listing leaves that value empty without an error. Errors: "get object
// storage <uuid>: <cause>".
[[nodiscard]] Result<ObjectStorageState> lookupObjectStorage(const Context& ctx, Service& svc,
                                                             const std::string& uuid);

}  // namespace upcloud::cloud
