#include "cloud/objectstorage.h"

namespace upcloud::cloud {

std::string objectStorageRegion(const std::string& zone) {
  const std::string prefix = zone.substr(0, 3);
  if (prefix == "us-") return "us-east-1";
  for (const char* europe : {"de-", "fi-", "nl-", "es-", "pl-", "se-"}) {
    if (prefix == europe) return "europe-1";
  }
  if (prefix == "au-") return "australia-1";
  if (prefix == "sg-") return "singapore-1";
  return "us-east-1";
}

std::string objectStorageEndpoint(const std::vector<ObjectStorageEndpoint>& endpoints) {
  for (const auto& e : endpoints) {
    if (!e.DomainName.empty()) return "https://" + e.DomainName;
  }
  return "";
}

Result<ProvisionedObjectStorage> provisionObjectStorage(const Context& ctx, Service& svc,
                                                        ui::Reporter& out, const std::string& zone,
                                                        const std::string& s3Name) {
  const std::string region = objectStorageRegion(zone);

  CreateObjectStorageRequest req;
  req.Name = s3Name;
  req.Region = region;
  req.ConfiguredStatus = "started";
  ObjectStorageNetwork publicNet;
  publicNet.Family = "IPv4";
  publicNet.Name = "public";
  publicNet.Type = "public";
  req.Networks = {publicNet};
  auto created = svc.createObjectStorage(ctx, req);
  if (!created) return failWrap(created.error(), "create storage: {}");
  const std::string& uuid = created->UUID;
  out.detail("  Created: {} (region: {})", uuid, region);
  // The instance is still coming up; users and buckets can be added at once.
  const std::string endpoint = objectStorageEndpoint(created->Endpoints);

  if (auto user = svc.createUser(ctx, uuid, s3Name); !user) {
    return failWrap(user.error(), "create user: {}");
  }
  if (auto policy = svc.attachUserPolicy(ctx, uuid, s3Name, kObjectStorageUserPolicy); !policy) {
    return failWrap(policy.error(), "attach policy: {}");
  }
  auto key = svc.createAccessKey(ctx, uuid, s3Name);
  if (!key) return failWrap(key.error(), "create access key: {}");
  // The only reply that ever holds the secret: shown at once, before
  // anything else can fail.
  out.detail("  S3 Secret Key: {}", key->SecretAccessKey);
  if (auto bucket = svc.createBucket(ctx, uuid, s3Name); !bucket) {
    return failWrap(bucket.error(), "create bucket: {}");
  }

  ProvisionedObjectStorage made;
  made.State.UUID = uuid;
  made.State.Endpoint = endpoint;
  made.State.Region = region;
  made.State.Bucket = s3Name;
  made.State.AccessKeyID = key->AccessKeyID;
  made.SecretKey = key->SecretAccessKey;
  return made;
}

Result<ObjectStorageState> lookupObjectStorage(const Context& ctx, Service& svc,
                                               const std::string& uuid) {
  auto instance = svc.getObjectStorage(ctx, uuid);
  if (!instance) return failWrap(instance.error(), "get object storage {}: {}", uuid);

  ObjectStorageState st;
  st.UUID = uuid;
  st.Endpoint = objectStorageEndpoint(instance->Endpoints);
  st.Region = instance->Region;

  // The listings are best effort: what they cannot tell stays empty.
  if (auto buckets = svc.listBuckets(ctx, uuid)) {
    for (const auto& b : *buckets) {
      if (!b.Deleted) {
        st.Bucket = b.Name;
        break;
      }
    }
  }
  if (auto users = svc.listUsers(ctx, uuid)) {
    for (const auto& u : *users) {
      for (const auto& k : u.AccessKeys) {
        if (k.Status == "Active" && st.AccessKeyID.empty()) st.AccessKeyID = k.AccessKeyID;
      }
    }
  }
  return st;
}

}  // namespace upcloud::cloud
