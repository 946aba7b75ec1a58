// Finding the deployment's resources by the names the tool gives them.
//
// Every resource the tool creates has a name that derives from the client
// name (Naming). A create whose reply was lost, a kill or a crash between a
// create and the save that records it leaves a resource that only this name
// can tell, so before creating a resource the state does not record the tool
// looks for it by name, and adopts the one it finds. More than one of that
// name is an error that lists them: the tool cannot tell which is its own,
// and creates nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "cloud/context.h"
#include "core/error.h"

namespace upcloud::cloud {

// The error for several resources of one name: "<n> <kind>s named <name>
// [in <zone>]: <uuid>, <uuid> (delete all but one, then run again)".
Error ambiguousName(const std::string& kind, const std::string& name, const std::string& zone,
                    const std::vector<std::string>& uuids);

// The servers titled (or with the hostname) `title` in `zone`, as the list
// shows them (no addresses). Errors: "look up server <title>: <cause>" and
// ambiguousName.
[[nodiscard]] Result<std::optional<ServerDetails>> findServerByName(const Context& ctx,
                                                                    Service& svc,
                                                                    const std::string& zone,
                                                                    const std::string& title);

// The private network `name` in `zone`, by its UUID.
[[nodiscard]] Result<std::optional<std::string>> findPrivateNetworkByName(const Context& ctx,
                                                                          Service& svc,
                                                                          const std::string& zone,
                                                                          const std::string& name);

// The object storage instance `name` (names are the account's, regions
// aside).
[[nodiscard]] Result<std::optional<ObjectStorage>> findObjectStorageByName(const Context& ctx,
                                                                           Service& svc,
                                                                           const std::string& name);

// The load balancer `name` in `zone`.
[[nodiscard]] Result<std::optional<LoadBalancer>> findLoadBalancerByName(const Context& ctx,
                                                                         Service& svc,
                                                                         const std::string& zone,
                                                                         const std::string& name);

// The certificate bundle `name` among `bundles` (one listing serves a whole
// run of certificates). Errors: ambiguousName.
[[nodiscard]] Result<std::optional<CertificateBundle>> pickCertificateBundle(
    const std::vector<CertificateBundle>& bundles, const std::string& name);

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
