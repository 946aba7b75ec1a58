#include "cloud/objectstorage.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "cloud/lookup.h"

namespace upcloud::cloud {

namespace {

// "fi-" of "fi-hel2"; empty for an identifier without a country prefix.
std::string countryPrefix(const std::string& zone) {
  return zone.size() >= 3 && zone[2] == '-' ? zone.substr(0, 3) : "";
}

// The continent of a zone by its country prefix, or empty when unknown.
std::string_view continentOf(const std::string& zone) {
  struct Row {
    const char* prefix;
    std::string_view continent;
  };
  static constexpr Row kContinents[] = {
      {"de-", "Europe"},       {"dk-", "Europe"},       {"es-", "Europe"},   {"fi-", "Europe"},
      {"nl-", "Europe"},       {"pl-", "Europe"},       {"se-", "Europe"},   {"uk-", "Europe"},
      {"au-", "Asia-Pacific"}, {"sg-", "Asia-Pacific"}, {"us-", "Americas"},
  };
  const std::string prefix = countryPrefix(zone);
  for (const auto& row : kContinents) {
    if (prefix == row.prefix) return row.continent;
  }
  return {};
}

// Where the data centres of the known zones stand (latitude, longitude), by
// the zone identifier without its number.
struct Location {
  double lat = 0;
  double lon = 0;
};

std::optional<Location> locationOf(const std::string& zone) {
  struct Row {
    const char* city;
    Location at;
  };
  static constexpr Row kCities[] = {
      {"au-syd", {-33.87, 151.21}}, {"de-fra", {50.11, 8.68}},   {"dk-cph", {55.68, 12.57}},
      {"es-mad", {40.42, -3.70}},   {"fi-hel", {60.17, 24.94}},  {"nl-ams", {52.37, 4.90}},
      {"pl-waw", {52.23, 21.01}},   {"se-sto", {59.33, 18.07}},  {"sg-sin", {1.35, 103.82}},
      {"uk-lon", {51.51, -0.13}},   {"us-chi", {41.88, -87.63}}, {"us-nyc", {40.71, -74.01}},
      {"us-sjo", {37.34, -121.89}},
  };
  for (const auto& row : kCities) {
    if (zone.rfind(row.city, 0) == 0) return row.at;
  }
  return std::nullopt;
}

// The central angle between two places: enough to compare distances.
double angleBetween(Location a, Location b) {
  constexpr double kRadians = 3.14159265358979323846 / 180.0;
  const double dLat = (b.lat - a.lat) * kRadians;
  const double dLon = (b.lon - a.lon) * kRadians;
  const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(a.lat * kRadians) * std::cos(b.lat * kRadians) * std::sin(dLon / 2) *
                       std::sin(dLon / 2);
  return 2 * std::asin(std::sqrt(std::min(1.0, h)));
}

// Of the candidates (in API order), the one whose primary zone lies nearest
// to the zone; the first when no distance can be told.
const ObjectStorageRegion* nearest(const std::string& zone,
                                   const std::vector<const ObjectStorageRegion*>& candidates) {
  if (candidates.empty()) return nullptr;
  const auto here = locationOf(zone);
  if (!here) return candidates.front();
  const ObjectStorageRegion* best = nullptr;
  double bestAngle = 0;
  for (const auto* r : candidates) {
    const auto there = locationOf(r->PrimaryZone);
    if (!there) continue;
    const double angle = angleBetween(*here, *there);
    if (best == nullptr || angle < bestAngle) {
      best = r;
      bestAngle = angle;
    }
  }
  return best != nullptr ? best : candidates.front();
}

}  // namespace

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

Result<std::string> chooseObjectStorageRegion(const std::string& zone,
                                              const std::vector<ObjectStorageRegion>& regions) {
  std::vector<const ObjectStorageRegion*> open;
  for (const auto& r : regions) {
    if (r.AllowNew && !r.Name.empty()) open.push_back(&r);
  }
  auto pick = [&](auto&& pred) {
    std::vector<const ObjectStorageRegion*> out;
    for (const auto* r : open) {
      if (pred(*r)) out.push_back(r);
    }
    return out;
  };

  const std::string builtIn = objectStorageRegion(zone);
  for (const auto* r : open) {
    if (r->Name == builtIn) return r->Name;
  }
  if (!zone.empty()) {
    for (const auto* r : open) {
      if (r->PrimaryZone == zone) return r->Name;
    }
    for (const auto* r : open) {
      if (std::find(r->Zones.begin(), r->Zones.end(), zone) != r->Zones.end()) return r->Name;
    }
  }
  if (const std::string country = countryPrefix(zone); !country.empty()) {
    auto same =
        pick([&](const ObjectStorageRegion& r) { return countryPrefix(r.PrimaryZone) == country; });
    if (const auto* r = nearest(zone, same)) return r->Name;
  }
  if (const std::string_view continent = continentOf(zone); !continent.empty()) {
    auto same =
        pick([&](const ObjectStorageRegion& r) { return continentOf(r.PrimaryZone) == continent; });
    if (const auto* r = nearest(zone, same)) return r->Name;
  }

  std::vector<std::string> names;
  for (const auto* r : open) names.push_back(r->Name);
  return fail(
      fmt::format("no object-storage region serves zone {} (regions offered: {})", zone,
                  names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "))));
}

std::string objectStorageEndpoint(const std::vector<ObjectStorageEndpoint>& endpoints) {
  for (const auto& e : endpoints) {
    if (!e.DomainName.empty()) return "https://" + e.DomainName;
  }
  return "";
}

Result<std::string> chooseStorageRegion(const Context& ctx, Service& svc, ui::Reporter& out,
                                        const std::string& zone) {
  auto regions = svc.getObjectStorageRegions(ctx);
  if (!regions) {
    std::string region = objectStorageRegion(zone);
    out.detail("  Region list unavailable ({}); using the built-in region {}",
               regions.error().message(), region);
    return region;
  }
  auto chosen = chooseObjectStorageRegion(zone, *regions);
  if (!chosen) return failWrap(chosen.error(), "choose region: {}");
  return *chosen;
}

Result<ObjectStorage> requestObjectStorage(const Context& ctx, Service& svc,
                                           const std::string& region, const std::string& s3Name,
                                           const Owner& owner) {
  CreateObjectStorageRequest req;
  req.Name = s3Name;
  req.Region = region;
  req.ConfiguredStatus = "started";
  ObjectStorageNetwork publicNet;
  publicNet.Family = "IPv4";
  publicNet.Name = "public";
  publicNet.Type = "public";
  req.Networks = {publicNet};
  if (!owner.DeploymentID.empty()) req.Labels = deploymentLabels(owner);
  auto made = createOnce<ObjectStorage>(
      ctx, [&] { return svc.createObjectStorage(ctx, req); },
      [&] { return findObjectStorageByName(ctx, svc, region, s3Name, owner); });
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

// Attaches the user's policy: "admin" when the service has it, else the
// system policy with full S3 access. The attach request and its 204 reply,
// and ECSS3FullAccess among the system policies of every service, are
// confirmed by recorded traffic. "admin" never appeared in a recording, and
// neither did the answer to a policy the service does not have: it is taken
// to be a refusal of the request (404, or 400/422 for a name judged invalid;
// the simulator answers 404 "Policy not found."), not confirmed.
Result<StoragePolicy> ensureStoragePolicy(const Context& ctx, Service& svc, const std::string& uuid,
                                          const ObjectStorageUser& user) {
  for (const char* name : {kObjectStorageUserPolicy, kObjectStorageFallbackPolicy}) {
    if (std::find(user.Policies.begin(), user.Policies.end(), name) != user.Policies.end()) {
      return StoragePolicy{name, false};
    }
  }
  auto first = ensureUserPolicy(ctx, svc, uuid, user, kObjectStorageUserPolicy);
  if (first) return StoragePolicy{kObjectStorageUserPolicy, true};
  const Error* api = first.error().find(ErrorKind::Api);
  const bool unknownPolicy =
      api != nullptr && (api->status() == 404 || api->status() == 400 || api->status() == 422);
  if (!unknownPolicy) return fail(first.error());
  UC_TRY(ensureUserPolicy(ctx, svc, uuid, user, kObjectStorageFallbackPolicy));
  return StoragePolicy{kObjectStorageFallbackPolicy, true};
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
                                                        const std::string& s3Name,
                                                        const Owner& owner) {
  UC_TRY_ASSIGN(std::string region, chooseStorageRegion(ctx, svc, out, zone));
  UC_TRY_ASSIGN(ObjectStorage created, requestObjectStorage(ctx, svc, region, s3Name, owner));
  const std::string& uuid = created.UUID;
  out.detail("  Created: {} (region: {})", uuid, region);
  // The instance is still coming up; users and buckets can be added at once.
  const std::string endpoint = objectStorageEndpoint(created.Endpoints);

  UC_TRY_ASSIGN(StorageUser user, ensureStorageUser(ctx, svc, uuid, s3Name, true));
  UC_TRY_ASSIGN(StoragePolicy policy, ensureStoragePolicy(ctx, svc, uuid, user.User));
  out.detail("  User policy: {}", policy.Name);
  UC_TRY_ASSIGN(AccessKey key, createAccessKeyOnce(ctx, svc, uuid, s3Name, {}));
  // The only reply that ever holds the secret: shown at once, before
  // anything else can fail.
  out.detail("  S3 Secret Key: {}", key.SecretAccessKey);
  UC_TRY(ensureBucket(ctx, svc, uuid, s3Name, true));

  ProvisionedObjectStorage made;
  made.State.UUID = uuid;
  made.State.Endpoint = endpoint;
  made.State.Region = region;
  made.State.Bucket = s3Name;
  made.State.AccessKeyID = key.AccessKeyID;
  made.SecretKey = key.SecretAccessKey;
  made.Policy = policy.Name;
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
