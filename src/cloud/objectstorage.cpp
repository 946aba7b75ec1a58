#include "cloud/objectstorage.h"

#include <algorithm>

#include "cloud/lookup.h"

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

Result<ObjectStorage> requestObjectStorage(const Context& ctx, Service& svc,
                                           const std::string& zone, const std::string& s3Name) {
  CreateObjectStorageRequest req;
  req.Name = s3Name;
  req.Region = objectStorageRegion(zone);
  req.ConfiguredStatus = "started";
  ObjectStorageNetwork publicNet;
  publicNet.Family = "IPv4";
  publicNet.Name = "public";
  publicNet.Type = "public";
  req.Networks = {publicNet};
  auto made = createOnce<ObjectStorage>(
      ctx, [&] { return svc.createObjectStorage(ctx, req); },
      [&] { return findObjectStorageByName(ctx, svc, s3Name); });
  if (!made) return failWrap(made.error(), "create storage: {}");
  if (made->Value.UUID.empty()) {
    return fail("create storage: reply has no uuid", ErrorKind::Invalid);
  }
  return std::move(made->Value);
}

namespace {

Result<std::optional<ObjectStorageUser>> findUser(const Context& ctx, Service& svc,
                                                  const std::string& uuid,
                                                  const std::string& username) {
  UC_TRY_ASSIGN(std::vector<ObjectStorageUser> users, svc.listUsers(ctx, uuid));
  for (auto& u : users) {
    if (u.Username == username) return std::optional<ObjectStorageUser>(std::move(u));
  }
  return std::optional<ObjectStorageUser>();
}

Result<std::optional<Bucket>> findBucket(const Context& ctx, Service& svc, const std::string& uuid,
                                         const std::string& name) {
  UC_TRY_ASSIGN(std::vector<Bucket> buckets, svc.listBuckets(ctx, uuid));
  for (auto& b : buckets) {
    if (b.Name == name && !b.Deleted) return std::optional<Bucket>(std::move(b));
  }
  return std::optional<Bucket>();
}

bool hasPolicy(const ObjectStorageUser& user, const std::string& policy) {
  return std::find(user.Policies.begin(), user.Policies.end(), policy) != user.Policies.end();
}

}  // namespace

Result<StorageUser> ensureStorageUser(const Context& ctx, Service& svc, const std::string& uuid,
                                      const std::string& username, bool fresh) {
  auto find = [&] { return findUser(ctx, svc, uuid, username); };
  if (!fresh) {
    auto found = find();
    if (!found) return failWrap(found.error(), "create user: {}");
    if (*found) return StorageUser{std::move(**found), false};
  }
  auto made = createOnce<ObjectStorageUser>(
      ctx, [&] { return svc.createUser(ctx, uuid, username); }, find);
  if (!made) return failWrap(made.error(), "create user: {}");
  return StorageUser{std::move(made->Value), !made->Found};
}

Result<bool> ensureUserPolicy(const Context& ctx, Service& svc, const std::string& uuid,
                              const ObjectStorageUser& user, const std::string& policy) {
  if (hasPolicy(user, policy)) return false;
  // Attaching is a POST too: after an unknown outcome the user's policies
  // tell whether it took.
  auto attached = createOnce<bool>(
      ctx,
      [&]() -> Result<bool> {
        UC_TRY(svc.attachUserPolicy(ctx, uuid, user.Username, policy));
        return true;
      },
      [&]() -> Result<std::optional<bool>> {
        UC_TRY_ASSIGN(std::optional<ObjectStorageUser> now,
                      findUser(ctx, svc, uuid, user.Username));
        if (now && hasPolicy(*now, policy)) return std::optional<bool>(true);
        return std::optional<bool>();
      });
  if (!attached) return failWrap(attached.error(), "attach policy: {}");
  return true;
}

bool neverUsed(const AccessKey& key) {
  return key.LastUsedAt.empty() || key.LastUsedAt.rfind("0001-01-01", 0) == 0;
}

Result<AccessKey> createAccessKeyOnce(const Context& ctx, Service& svc, const std::string& uuid,
                                      const std::string& username,
                                      const std::vector<std::string>& keep) {
  // A key whose creation reply was lost can never be used (its secret is
  // shown only there): it is deleted, and a new one made.
  auto dropUnknownKeys = [&]() -> Result<std::optional<AccessKey>> {
    UC_TRY_ASSIGN(std::optional<ObjectStorageUser> user, findUser(ctx, svc, uuid, username));
    if (!user) return std::optional<AccessKey>();
    for (const auto& k : user->AccessKeys) {
      if (std::find(keep.begin(), keep.end(), k.AccessKeyID) != keep.end()) continue;
      if (!neverUsed(k)) continue;
      UC_TRY(svc.deleteAccessKey(ctx, uuid, username, k.AccessKeyID));
    }
    return std::optional<AccessKey>();
  };
  auto made = createOnce<AccessKey>(
      ctx, [&] { return svc.createAccessKey(ctx, uuid, username); }, dropUnknownKeys);
  if (!made) return failWrap(made.error(), "create access key: {}");
  if (made->Value.AccessKeyID.empty()) {
    return fail("create access key: reply has no key id", ErrorKind::Invalid);
  }
  return std::move(made->Value);
}

Result<bool> ensureBucket(const Context& ctx, Service& svc, const std::string& uuid,
                          const std::string& name, bool fresh) {
  auto find = [&] { return findBucket(ctx, svc, uuid, name); };
  if (!fresh) {
    auto found = find();
    if (!found) return failWrap(found.error(), "create bucket: {}");
    if (*found) return false;
  }
  auto made = createOnce<Bucket>(
      ctx, [&] { return svc.createBucket(ctx, uuid, name); }, find);
  if (!made) return failWrap(made.error(), "create bucket: {}");
  return !made->Found;
}

Result<ProvisionedObjectStorage> provisionObjectStorage(const Context& ctx, Service& svc,
                                                        ui::Reporter& out, const std::string& zone,
                                                        const std::string& s3Name) {
  UC_TRY_ASSIGN(ObjectStorage created, requestObjectStorage(ctx, svc, zone, s3Name));
  const std::string& uuid = created.UUID;
  const std::string region = objectStorageRegion(zone);
  out.detail("  Created: {} (region: {})", uuid, region);
  // The instance is still coming up; users and buckets can be added at once.
  const std::string endpoint = objectStorageEndpoint(created.Endpoints);

  UC_TRY_ASSIGN(StorageUser user, ensureStorageUser(ctx, svc, uuid, s3Name, true));
  UC_TRY(ensureUserPolicy(ctx, svc, uuid, user.User, kObjectStorageUserPolicy));
  UC_TRY_ASSIGN(AccessKey key, createAccessKeyOnce(ctx, svc, uuid, s3Name, {}));
  UC_TRY(ensureBucket(ctx, svc, uuid, s3Name, true));

  ProvisionedObjectStorage made;
  made.State.UUID = uuid;
  made.State.Endpoint = endpoint;
  made.State.Region = region;
  made.State.Bucket = s3Name;
  made.State.AccessKeyID = key.AccessKeyID;
  made.SecretKey = key.SecretAccessKey;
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
