// Finding the deployment's resources by the names the tool gives them.
//
// Every resource the tool creates has a name that derives from the client
// name (Naming) and carries the deployment's labels (labels.h). A create
// whose reply was lost, a kill or a crash between a create and the save that
// records it leaves a resource that the state does not record, so before
// creating a resource the tool looks for it by name, and adopts the one it
// finds only when it carries this deployment's id. One of the name without
// that id belongs to someone else: the look-up fails with notOurs() and the
// tool creates nothing. More than one of ours is an error that lists them:
// the tool cannot tell which to keep.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "cloud/labels.h"
#include "core/error.h"

namespace upcloud::cloud {

// The error for several resources of one name: "<n> <kind>s named <name>
// [in <zone>]: <uuid>, <uuid> (delete all but one, then run again)".
Error ambiguousName(const std::string& kind, const std::string& name, const std::string& zone,
                    const std::vector<std::string>& uuids);

// The owner's server titled (or with the hostname) `title` in `zone`, as the
// list shows them (no addresses). Errors: "look up server <title>: <cause>",
// notOurs and ambiguousName.
[[nodiscard]] Result<std::optional<ServerDetails>> findServerByName(const Context& ctx,
                                                                    Service& svc,
                                                                    const std::string& zone,
                                                                    const std::string& title,
                                                                    const Owner& owner);

// The same decision over a server listing read once for several titles.
[[nodiscard]] Result<std::optional<ServerDetails>> pickServer(
    const Result<std::vector<ServerDetails>>& servers, const std::string& zone,
    const std::string& title, const Owner& owner);

// The owner's servers titled `title` in `zone`, looked up by the owner's
// deployment label (the list filters by it): for a create whose reply was
// lost, once the name is known to be free of others' servers.
[[nodiscard]] Result<std::optional<ServerDetails>> findOwnServer(const Context& ctx, Service& svc,
                                                                 const std::string& zone,
                                                                 const std::string& title,
                                                                 const Owner& owner);

// The owner's private network `name` in `zone`, by its UUID (the network
// list has no label filter: the labels are read from it).
[[nodiscard]] Result<std::optional<std::string>> findPrivateNetworkByName(const Context& ctx,
                                                                          Service& svc,
                                                                          const std::string& zone,
                                                                          const std::string& name,
                                                                          const Owner& owner);

// The owner's object storage instance `name` in `region` (instances of
// other regions are not looked at; the list has no label filter).
[[nodiscard]] Result<std::optional<ObjectStorage>> findObjectStorageByName(
    const Context& ctx, Service& svc, const std::string& region, const std::string& name,
    const Owner& owner);

// The same decision over an instance listing read already.
[[nodiscard]] Result<std::optional<ObjectStorage>> pickObjectStorage(
    const Result<std::vector<ObjectStorage>>& storages, const std::string& region,
    const std::string& name, const Owner& owner);

// The owner's load balancer `name` in `zone`.
[[nodiscard]] Result<std::optional<LoadBalancer>> findLoadBalancerByName(const Context& ctx,
                                                                         Service& svc,
                                                                         const std::string& zone,
                                                                         const std::string& name,
                                                                         const Owner& owner);

// The certificate bundle `name` among `bundles` (one listing serves a whole
// run of certificates) whose uuid is one of `own`: bundles carry no labels,
// so only the deployment's record of the bundles it made tells its own from
// another deployment's of the same name (names derive from the domains).
// Errors: ambiguousName.
[[nodiscard]] Result<std::optional<CertificateBundle>> pickCertificateBundle(
    const std::vector<CertificateBundle>& bundles, const std::string& name,
    const std::vector<std::string>& own);

// The outcome of createOnce: the resource, and whether it was found rather
// than made by this request.
template <typename T>
struct Made {
  T Value;
  bool Found = false;
};

// Creates a resource at most once per resource: create() is sent; when it
// fails in a way that leaves its outcome unknown (outcomeUnknown: the
// connection closed without a reply, the time limit fired, a status of 500 or
// above), find() looks the resource up, and one that is there is the result
// (Found). Only when it is not there is create() sent again, up to `attempts`
// sends in all. Any other failure, a failed look-up or the deadline ends it
// with the create's error.
template <typename T>
Result<Made<T>> createOnce(const Context& ctx, const std::function<Result<T>()>& create,
                           const std::function<Result<std::optional<T>>()>& find,
                           int attempts = 3) {
  for (int attempt = 1;; ++attempt) {
    Result<T> made = create();
    if (made) return Made<T>{std::move(*made), false};
    if (!outcomeUnknown(made.error()) || attempt >= attempts || ctx.expired()) {
      return tl::unexpected<Error>(made.error());
    }
    Result<std::optional<T>> found = find();
    if (!found) return tl::unexpected<Error>(made.error());
    if (*found) return Made<T>{std::move(**found), true};
  }
}

}  // namespace upcloud::cloud
