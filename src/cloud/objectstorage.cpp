#include "cloud/objectstorage.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "cloud/lookup.h"

namespace upcloud::cloud {

namespace {

// "fi-" of "fi-hel2"; empty for an identifier without a country prefix.
std::string countryPrefix(const std::string& zone) {
  // The size is tested first because zone[2] needs three characters. "us-nyc1" gives "us-", while
  // "usa" and "" give an empty prefix, which callers treat as no country at all.
  return zone.size() >= 3 && zone[2] == '-' ? zone.substr(0, 3) : "";
}

// The continent of a zone by its country prefix, or empty when unknown.
std::string_view continentOf(const std::string& zone) {
  struct Row {
    const char* Prefix;
    std::string_view Continent;
  };
  static constexpr Row kContinents[] = {
      {"de-", "Europe"},       {"dk-", "Europe"},       {"es-", "Europe"},   {"fi-", "Europe"},
      {"nl-", "Europe"},       {"pl-", "Europe"},       {"se-", "Europe"},   {"uk-", "Europe"},
      {"au-", "Asia-Pacific"}, {"sg-", "Asia-Pacific"}, {"us-", "Americas"},
  };
  const std::string prefix = countryPrefix(zone);
  for (const auto& row : kContinents) {
    if (prefix == row.Prefix) return row.Continent;
  }
  return {};
}

// Where the data centres of the known zones stand (latitude, longitude), by
// the zone identifier without its number.
struct Location {
  double Lat = 0;
  double Lon = 0;
};

std::optional<Location> locationOf(const std::string& zone) {
  struct Row {
    const char* City;
    Location At;
  };
  static constexpr Row kCities[] = {
      {"au-syd", {-33.87, 151.21}}, {"de-fra", {50.11, 8.68}},   {"dk-cph", {55.68, 12.57}},
      {"es-mad", {40.42, -3.70}},   {"fi-hel", {60.17, 24.94}},  {"nl-ams", {52.37, 4.90}},
      {"pl-waw", {52.23, 21.01}},   {"se-sto", {59.33, 18.07}},  {"sg-sin", {1.35, 103.82}},
      {"uk-lon", {51.51, -0.13}},   {"us-chi", {41.88, -87.63}}, {"us-nyc", {40.71, -74.01}},
      {"us-sjo", {37.34, -121.89}},
  };
  for (const auto& row : kCities) {
    if (zone.rfind(row.City, 0) == 0) return row.At;
  }
  return std::nullopt;
}

// The central angle between two places: enough to compare distances.
double angleBetween(Location a, Location b) {
  constexpr double kRadians = 3.14159265358979323846 / 180.0;
  const double dLat = (b.Lat - a.Lat) * kRadians;
  const double dLon = (b.Lon - a.Lon) * kRadians;
  const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(a.Lat * kRadians) * std::cos(b.Lat * kRadians) * std::sin(dLon / 2) *
                       std::sin(dLon / 2);
  return 2 * std::asin(std::sqrt(std::min(1.0, h)));
}

// Of the candidates (in API order), the one whose primary zone lies nearest
// to the zone; the first when no distance can be told.
const ObjectStorageRegion* nearest(const std::string& zone,
                                   const std::vector<const ObjectStorageRegion*>& candidates) {
  // Null comes back only for an empty list, which is how chooseObjectStorageRegion learns that a
  // rule found nothing and goes on to the next one.
  if (candidates.empty()) return nullptr;
  const auto here = locationOf(zone);
  if (!here) return candidates.front();
  const ObjectStorageRegion* best = nullptr;
  double bestAngle = 0;
  for (const auto* r : candidates) {
    const auto there = locationOf(r->PrimaryZone);
    // A candidate in an unknown city cannot be compared, so it is passed over; it can still win as
    // the front of the list when no candidate has a known location.
    if (!there) continue;
    const double angle = angleBetween(*here, *there);
    // The strict comparison keeps the earlier candidate on a tie, so two regions with primary
    // zones in the same city resolve to the one the API lists first.
    if (best == nullptr || angle < bestAngle) {
      best = r;
      bestAngle = angle;
    }
  }
  return best != nullptr ? best : candidates.front();
}

// The region of the recorded region list for a zone of a known country
// prefix; empty for any other zone. De-fra1 is in europe-2 and se-sto1 in
// europe-3; the other European zones are in europe-1.
std::string knownRegion(const std::string& zone) {
  const std::string prefix = countryPrefix(zone);
  if (prefix == "de-") return "europe-2";
  if (prefix == "se-") return "europe-3";
  const std::string_view continent = continentOf(zone);
  if (continent == "Europe") return "europe-1";
  if (continent == "Asia-Pacific") return "apac-1";
  if (continent == "Americas") return "us-1";
  return "";
}

}  // namespace

std::string objectStorageRegion(const std::string& zone) {
  std::string region = knownRegion(zone);
  return region.empty() ? "us-1" : region;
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

  // The catch-all of the built-in table is no choice: a zone of an unknown
  // country goes by the rules below.
  const std::string builtIn = knownRegion(zone);
  for (const auto* r : open) {
    if (!builtIn.empty() && r->Name == builtIn) return r->Name;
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
  // Only an unreadable list falls back to the built-in region. A list that was read but serves no
  // match is an error instead, so the caller stops before anything is created.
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

// The two layers differ: an error means the listing failed and nothing is known, an empty optional
// means the user is surely not in the list. createOnce may send a creation again only on the
// second.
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
    // A bucket marked deleted counts as absent, so one left over under the same name does not pass
    // for the bucket wanted.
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
  // Serves twice: as the check before creation, and as the look-up createOnce makes when the
  // outcome is unknown.
  auto find = [&] { return findUser(ctx, svc, uuid, username); };
  if (!fresh) {
    auto found = find();
    if (!found) return failWrap(found.error(), "create user: {}");
    if (*found) return StorageUser{std::move(**found), false};
  }
  auto made = createOnce<ObjectStorageUser>(
      ctx, [&] { return svc.createUser(ctx, uuid, username); }, find);
  if (!made) return failWrap(made.error(), "create user: {}");
  // Created is the reverse of Found: a user that the look-up turned up after a lost reply is
  // reported as not created.
  return StorageUser{std::move(made->Value), !made->Found};
}

Result<bool> ensureUserPolicy(const Context& ctx, Service& svc, const std::string& uuid,
                              const ObjectStorageUser& user, const std::string& policy) {
  // Judges by the user record passed in, without a request, so the answer is only as recent as
  // that record.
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
        // The user is read again because the record passed in predates the attach request. A user
        // that is gone or lacks the policy gives an empty result, which means not attached.
        UC_TRY_ASSIGN(std::optional<ObjectStorageUser> now,
                      findUser(ctx, svc, uuid, user.Username));
        if (now && hasPolicy(*now, policy)) return std::optional<bool>(true);
        return std::optional<bool>();
      });
  if (!attached) return failWrap(attached.error(), "attach policy: {}");
  return true;
}

// Attaches the user's policy: "admin" when the instance's policy list has
// it, else the system policy with full S3 access. The policy list, the
// attach request and its 204 reply, and ECSS3FullAccess among the system
// policies of every service, are confirmed by recorded traffic; "admin"
// never appeared in a recorded list, and how a policy the service does not
// have is refused was never recorded, so the list decides, not a refusal.
Result<StoragePolicy> ensureStoragePolicy(const Context& ctx, Service& svc, const std::string& uuid,
                                          const ObjectStorageUser& user) {
  for (const char* name : {kObjectStorageUserPolicy, kObjectStorageFallbackPolicy}) {
    if (hasPolicy(user, name)) return StoragePolicy{name, false};
  }
  auto offered = svc.listPolicies(ctx, uuid);
  if (!offered) return failWrap(offered.error(), "attach policy: list policies: {}");
  const bool hasAdmin =
      std::find(offered->begin(), offered->end(), kObjectStorageUserPolicy) != offered->end();
  const char* name = hasAdmin ? kObjectStorageUserPolicy : kObjectStorageFallbackPolicy;
  UC_TRY(ensureUserPolicy(ctx, svc, uuid, user, name));
  return StoragePolicy{name, true};
}

namespace {

// An RFC 3339 time ("2025-01-02T03:04:05Z", "...05.123+02:00") in
// microseconds since the epoch; none when it is not one.
std::optional<int64_t> microsOf(const std::string& t) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      used != 19) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t micros = 0;
  if (at < t.size() && t[at] == '.') {
    int64_t scale = 100000;
    for (++at; at < t.size() && std::isdigit(static_cast<unsigned char>(t[at])); ++at) {
      micros += (t[at] - '0') * scale;
      scale /= 10;
    }
  }
  int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(t.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const int64_t seconds = static_cast<int64_t>(timegm(&tm)) - offset;
  return seconds * 1000000 + micros;
}

}  // namespace

// The API's reads give a key's creation time as its last use until it signs
// a request (recorded): a last use at or before the creation is none.
bool neverUsed(const AccessKey& key) {
  if (key.LastUsedAt.empty() || key.LastUsedAt.rfind("0001-01-01", 0) == 0) return true;
  if (key.LastUsedAt == key.CreatedAt) return true;
  const auto used = microsOf(key.LastUsedAt);
  const auto created = microsOf(key.CreatedAt);
  return used && created && *used <= *created;
}

// Passes a clean-up where createOnce expects a look-up. It never reports a key as found, so after
// a lost reply a new key is made once the clean-up succeeds. The caller must list in keep the
// unused keys it still needs, since an unused key outside that list is deleted.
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
      // A key that has signed a request has its secret in someone's hands, so it cannot be the one
      // whose reply was lost.
      if (!neverUsed(k)) continue;
      // A failed deletion ends the clean-up with an error.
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

// Works like ensureStorageUser, with findBucket as the look-up: fresh skips the first listing, yet
// a lost reply still leads to one.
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
  // The UUID comes from the caller; the other fields come from replies. The secret key has no
  // field here, as it cannot be read back.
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
        // The loops run on to the end, and the empty test is what keeps the first active key from
        // being overwritten by a later one.
        if (k.Status == "Active" && st.AccessKeyID.empty()) st.AccessKeyID = k.AccessKeyID;
      }
    }
  }
  return st;
}

}  // namespace upcloud::cloud
