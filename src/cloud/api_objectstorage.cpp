// The object storage family: instances, buckets, users, policies, access keys.
#include "cloud/api.h"
#include "cloud/api_wire.h"

namespace upcloud::cloud {

using namespace wire;

namespace {

ObjectStorage decodeObjectStorage(const json& j) {
  using O = ObjectStorage;
  O o = decodeKeys<O>(j, {{"uuid", &O::UUID},
                          {"name", &O::Name},
                          {"region", &O::Region},
                          {"configured_status", &O::ConfiguredStatus},
                          {"operational_state", &O::OperationalState}});
  for (const auto& e : array(j, "endpoints")) {
    o.Endpoints.push_back(ObjectStorageEndpoint{text(e, "type"), text(e, "domain_name"),
                                                text(e, "iam_url"), text(e, "sts_url")});
  }
  for (const auto& n : array(j, "networks")) {
    o.Networks.push_back(
        ObjectStorageNetwork{text(n, "family"), text(n, "name"), text(n, "type"), text(n, "uuid")});
  }
  o.Labels = labels(j);
  return o;
}

ObjectStorageRegion decodeRegion(const json& j) {
  ObjectStorageRegion r;
  r.Name = text(j, "name");
  r.PrimaryZone = text(j, "primary_zone");
  // Zones arrive as objects, of which only the name is kept: [{"name": "a"}, {"name": "b"}]
  // becomes the two strings a and b.
  for (const auto& z : array(j, "zones")) r.Zones.push_back(text(z, "name"));
  // The presence test separates a missing key from a false one. Without the key, AllowNew keeps
  // the default that ObjectStorageRegion gives it; reading the flag regardless would overwrite
  // that default.
  if (field(j, "allow_new") != nullptr) r.AllowNew = flag(j, "allow_new");
  return r;
}

Bucket decodeBucket(const json& j) {
  return Bucket{text(j, "name"), flag(j, "deleted"), number(j, "total_objects"),
                number(j, "total_size_bytes")};
}

// Decodes both the reply of createAccessKey and the keys nested in a user. The result may hold the
// secret in plain text, so take care where an AccessKey is logged or stored.
AccessKey decodeAccessKey(const json& j) {
  return AccessKey{text(j, "access_key_id"), text(j, "secret_access_key"), text(j, "status"),
                   text(j, "created_at"), text(j, "last_used_at")};
}

ObjectStorageUser decodeUser(const json& j) {
  using U = ObjectStorageUser;
  U u = decodeKeys<U>(j, {{"username", &U::Username}, {"arn", &U::ARN}});
  for (const auto& k : array(j, "access_keys")) u.AccessKeys.push_back(decodeAccessKey(k));
  for (const auto& p : array(j, "policies")) {
    // A policy can be a bare string or an object with a name, and both forms may be mixed: ["a",
    // {"name": "b"}] gives Policies a and b. Calling text on a string element would look for a key
    // in something that is not an object.
    if (p.is_string()) {
      u.Policies.push_back(p.get<std::string>());
    } else {
      u.Policies.push_back(text(p, "name"));
    }
  }
  return u;
}

ordered_json encodeObjectStorage(const CreateObjectStorageRequest& r) {
  // Name, region, status and each network's family, name and type are sent
  // even when empty.
  ordered_json o = {
      {"name", r.Name}, {"region", r.Region}, {"configured_status", r.ConfiguredStatus}};
  ordered_json nets = ordered_json::array();
  for (const auto& n : r.Networks) {
    ordered_json net = {{"family", n.Family}, {"name", n.Name}, {"type", n.Type}};
    putText(net, "uuid", n.UUID);
    nets.push_back(std::move(net));
  }
  o["networks"] = std::move(nets);
  if (!r.Labels.empty()) o["labels"] = encodeLabels(r.Labels);
  return o;
}

}  // namespace

Result<std::vector<ObjectStorageRegion>> Service::getObjectStorageRegions(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/object-storage-2/regions"));
  return decodeAll<ObjectStorageRegion>(listReply(j), decodeRegion);
}

// Returns as soon as the API answers. A caller that has to wait for a certain OperationalState
// polls getObjectStorage with the returned UUID.
Result<ObjectStorage> Service::createObjectStorage(const Context& ctx,
                                                   const CreateObjectStorageRequest& request) {
  UC_TRY_ASSIGN(json j,
                impl_->call(ctx, "POST", "/object-storage-2", encodeObjectStorage(request)));
  return decodeObjectStorage(j);
}

Status Service::setObjectStorageLabels(const Context& ctx, const std::string& os,
                                       const std::vector<Label>& labels) {
  ordered_json body = {{"labels", encodeLabels(labels)}};
  UC_TRY(impl_->call(ctx, "PATCH", "/object-storage-2/" + seg(os), body));
  return {};
}

Result<ObjectStorage> Service::getObjectStorage(const Context& ctx, const std::string& os) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/object-storage-2/" + seg(os)));
  return decodeObjectStorage(j);
}

Result<std::vector<Bucket>> Service::listBuckets(const Context& ctx, const std::string& os) {
  UC_TRY_ASSIGN(json j, impl_->callAllPages(ctx, "/object-storage-2/" + seg(os) + "/buckets"));
  return decodeAll<Bucket>(listReply(j), decodeBucket);
}

Result<Bucket> Service::createBucket(const Context& ctx, const std::string& os,
                                     const std::string& name) {
  // The doubled braces make this the object {"name": name}; with a single pair of braces it would
  // be a two-element array.
  ordered_json body = {{"name", name}};
  UC_TRY_ASSIGN(json j,
                impl_->call(ctx, "POST", "/object-storage-2/" + seg(os) + "/buckets", body));
  return decodeBucket(j);
}

Result<std::vector<ObjectStorageUser>> Service::listUsers(const Context& ctx,
                                                          const std::string& os) {
  UC_TRY_ASSIGN(json j, impl_->callAllPages(ctx, "/object-storage-2/" + seg(os) + "/users"));
  return decodeAll<ObjectStorageUser>(listReply(j), decodeUser);
}

// Sends only the username. Policies and access keys are added afterwards by attachUserPolicy and
// createAccessKey, which take the same username.
Result<ObjectStorageUser> Service::createUser(const Context& ctx, const std::string& os,
                                              const std::string& username) {
  ordered_json body = {{"username", username}};
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST", "/object-storage-2/" + seg(os) + "/users", body));
  return decodeUser(j);
}

Result<std::vector<std::string>> Service::listPolicies(const Context& ctx, const std::string& os) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "GET", "/object-storage-2/" + seg(os) + "/policies"));
  std::vector<std::string> names;
  for (const auto& p : listReply(j)) {
    std::string name = p.is_string() ? p.get<std::string>() : text(p, "name");
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Attaches one policy per call, by name, so several policies need several calls, and a failure
// partway leaves the earlier ones attached.
Status Service::attachUserPolicy(const Context& ctx, const std::string& os,
                                 const std::string& username, const std::string& policy) {
  ordered_json body = {{"name", policy}};
  UC_TRY(impl_->call(ctx, "POST",
                     "/object-storage-2/" + seg(os) + "/users/" + seg(username) + "/policies", body,
                     Impl::Reply::None));
  return {};
}

// The secret is read from this reply, so the caller should keep the returned AccessKey; this
// function stores no copy.
Result<AccessKey> Service::createAccessKey(const Context& ctx, const std::string& os,
                                           const std::string& username) {
  UC_TRY_ASSIGN(json j, impl_->call(ctx, "POST",
                                    "/object-storage-2/" + seg(os) + "/users/" + seg(username) +
                                        "/access-keys",
                                    ordered_json::object()));
  return decodeAccessKey(j);
}

Result<std::vector<ObjectStorage>> Service::listObjectStorages(const Context& ctx) {
  UC_TRY_ASSIGN(json j, impl_->callAllPages(ctx, "/object-storage-2"));
  return decodeAll<ObjectStorage>(listReply(j), decodeObjectStorage);
}

// The key is identified by its ID, not its secret, and the owning user must be given as well
// because the path runs through that user.
Status Service::deleteAccessKey(const Context& ctx, const std::string& os,
                                const std::string& username, const std::string& accessKeyID) {
  UC_TRY(impl_->call(ctx, "DELETE",
                     "/object-storage-2/" + seg(os) + "/users/" + seg(username) + "/access-keys/" +
                         seg(accessKeyID),
                     std::nullopt, Impl::Reply::None));
  return {};
}

// Deletes just the instance named in the path. Nothing here removes its buckets, users or keys
// first, so a caller that needs them gone beforehand must call the other delete functions itself.
Status Service::deleteObjectStorage(const Context& ctx, const std::string& os) {
  UC_TRY(
      impl_->call(ctx, "DELETE", "/object-storage-2/" + seg(os), std::nullopt, Impl::Reply::None));
  return {};
}

Status Service::deleteBucket(const Context& ctx, const std::string& os, const std::string& name) {
  UC_TRY(impl_->call(ctx, "DELETE", "/object-storage-2/" + seg(os) + "/buckets/" + seg(name),
                     std::nullopt, Impl::Reply::None));
  return {};
}

// No access key is deleted here beforehand; deleteAccessKey is a separate call that needs the
// username.
Status Service::deleteUser(const Context& ctx, const std::string& os, const std::string& username) {
  UC_TRY(impl_->call(ctx, "DELETE", "/object-storage-2/" + seg(os) + "/users/" + seg(username),
                     std::nullopt, Impl::Reply::None));
  return {};
}

}  // namespace upcloud::cloud
