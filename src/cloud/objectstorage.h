// The managed S3-compatible object storage the hold service keeps its blobs
// in: one instance with a user holding the "admin" policy, an access key and
// a bucket, all named by the S3 name; and the rediscovery of the connection
// values of an instance that exists already.
#pragma once

#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"
#include "core/state.h"
#include "ui/reporter.h"

namespace upcloud::cloud {

// The policy attached to the storage's user.
inline constexpr const char* kObjectStorageUserPolicy = "admin";

// The object-storage region for a zone identifier, by its first three
// characters: "us-" us-east-1; "de-", "fi-", "nl-", "es-", "pl-", "se-"
// europe-1; "au-" australia-1; "sg-" singapore-1; anything else us-east-1.
std::string objectStorageRegion(const std::string& zone);

// "https://" followed by the first non-empty endpoint domain name in API
// order, or empty when there is none.
std::string objectStorageEndpoint(const std::vector<ObjectStorageEndpoint>& endpoints);

// What a creation yields: the record for the state file and the secret
// access key, which exists only here (it is not part of the state).
struct ProvisionedObjectStorage {
  ObjectStorageState State;
  std::string SecretKey;
};

// Creates the instance s3Name in the zone's region (showing "  Created:
// <uuid> (region: <region>)"), then its user s3Name, the policy, an access
// key (showing "  S3 Secret Key: <key>" as soon as its reply arrives, so
// that no later failure can lose it) and the bucket s3Name, one request each
// and in that order. Errors:
// "create storage: <cause>", "create user: <cause>", "attach policy:
// <cause>", "create access key: <cause>", "create bucket: <cause>". What was
// created before a failing step stays in the account.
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
