/*
 * Turns the UUIDs held in an InfraState into the text a stopped run ends with, and checks them
 * against the API. One table of kinds and UUIDs feeds the yes/no test, the list and the closing
 * line, so these agree on what counts as recorded: a UUID that is not empty. The confirmation
 * builds its own work list, sends the look-ups through sideBySide, and changes the state only
 * while the answers are taken, one resource at a time.
 */
#include "commands/recorded.h"

#include <optional>
#include <utility>
#include <vector>

#include "cloud/deletion.h"
#include "commands/common.h"
#include "core/beside.h"

namespace upcloud {

namespace {

constexpr const char* kContinue = "Run `upcloud provision` again to continue.";

// The pointers lead into s, so the result must not outlive the state it was made from. The order
// here is the order in which the operator reads the resources.
std::vector<std::pair<const char*, const std::string*>> resources(const InfraState& s) {
  return {{"object storage", &s.ObjectStorage.UUID},
          {"network", &s.Network.UUID},
          {"appview", &s.Appview.UUID},
          {"hold", &s.Hold.UUID},
          {"load balancer", &s.LB.UUID}};
}

}  // namespace

bool recordsAnyResource(const InfraState& state) {
  for (const auto& [kind, uuid] : resources(state)) {
    if (!uuid->empty()) return true;
  }
  return false;
}

namespace {

std::string recordedList(const InfraState& state) {
  std::string list;
  for (const auto& [kind, uuid] : resources(state)) {
    if (uuid->empty()) continue;
    // The separator goes before every entry but the first: a network n1 and a load balancer l1
    // alone give "network n1, load balancer l1".
    list += (list.empty() ? "" : ", ") + std::string(kind) + " " + *uuid;
  }
  return list;
}

}  // namespace

void reportRecorded(ui::Reporter& out, const InfraState& state) {
  const std::string list = recordedList(state);
  out.step("Recorded in state.json: {}", list.empty() ? "nothing" : list);
}

std::string recordedResourcesLine(const InfraState& state) {
  const std::string list = recordedList(state);
  if (list.empty()) return std::string("Nothing is recorded in state.json yet. ") + kContinue;
  return "Recorded in state.json: " + list + ". " + kContinue;
}

// The new Error starts with only a message and a kind, so status and code are copied over for
// callers that look at them on the outer error.
Error withRecordedResources(const Error& cause, const InfraState& state) {
  Error e(cause.message() + "\n\n" + recordedResourcesLine(state), cause.kind());
  e.withStatus(cause.status()).withCode(cause.code());
  e.withCause(cause);
  return e;
}

namespace {

// One resource the state records, as confirmRecordedResources asks for it.
enum class Kind { ObjectStorage, Network, Server, LoadBalancer };
struct Recorded {
  Kind What;
  // The other kinds carry Host::Appview here as a filler; read it only when What is Kind::Server.
  Host Server = Host::Appview;  // for a server
  std::string Name;             // as the lines say it
  // A copy, so it can still be shown after forget() has emptied the state's own field.
  std::string UUID;
};

// What the API answered: found (with a server's state), or the error.
struct Answer {
  // Starts out as success; ask() writes to it only when the look-up failed.
  Status Found;
  std::string ServerState;
  std::string ServerPlan;
};

// Writes nothing but its own Answer, which leaves the shared state and the output to the code that
// takes the answers.
Answer ask(const cloud::Context& ctx, cloud::Service& api, const Recorded& rec) {
  Answer a;
  switch (rec.What) {
    case Kind::ObjectStorage:
      if (auto got = api.getObjectStorage(ctx, rec.UUID); !got) a.Found = fail(got.error());
      break;
    case Kind::Network:
      if (auto got = api.getNetwork(ctx, rec.UUID); !got) a.Found = fail(got.error());
      break;
    case Kind::Server:
      if (auto got = api.getServerDetails(ctx, rec.UUID); !got) {
        a.Found = fail(got.error());
      } else {
        a.ServerState = got->State;
        a.ServerPlan = got->Plan;
      }
      break;
    case Kind::LoadBalancer:
      if (auto got = api.getLoadBalancer(ctx, rec.UUID); !got) a.Found = fail(got.error());
      break;
  }
  return a;
}

// Resets the whole entry, not just the UUID, so that no address, endpoint or bucket of a resource
// that is gone stays behind.
void forget(InfraState& state, const Recorded& rec) {
  switch (rec.What) {
    case Kind::ObjectStorage:
      state.ObjectStorage = {};
      break;
    case Kind::Network:
      state.Network = {};
      break;
    case Kind::Server:
      serverOf(state, rec.Server) = {};
      break;
    case Kind::LoadBalancer:
      state.LB = {};
      break;
  }
}

}  // namespace

Status confirmRecordedResources(const cloud::Context& ctx, cloud::Service& api, ui::Reporter& out,
                                InfraState& state, std::map<Host, std::string>& serverStates,
                                Save save, std::map<Host, std::string>* serverPlans) {
  std::vector<Recorded> recorded;
  auto add = [&](Kind what, Host server, std::string name, const std::string& uuid) {
    if (!uuid.empty()) recorded.push_back(Recorded{what, server, std::move(name), uuid});
  };
  add(Kind::ObjectStorage, Host::Appview, "object storage", state.ObjectStorage.UUID);
  add(Kind::Network, Host::Appview, "network", state.Network.UUID);
  for (Host host : kHosts) {
    add(Kind::Server, host, std::string(hostName(host)) + " server", serverOf(state, host).UUID);
  }
  add(Kind::LoadBalancer, Host::Appview, "load balancer", state.LB.UUID);

  // The first answer that stops the run leaves the later ones untaken.
  bool stopped = false;
  return sideBySide(
      recorded.size(), [&](size_t i) { return ask(ctx, api, recorded[i]); },
      [&](size_t i, Answer a) -> Status {
        // Returning success here adds no second error to the one that stopped the run.
        if (stopped) return {};
        const Recorded& rec = recorded[i];
        // The inner lambda gathers the different exits into one Status, so a failed save sets
        // stopped just as a failed look-up does.
        Status st = [&]() -> Status {
          if (a.Found) {
            if (rec.What == Kind::Server) {
              serverStates[rec.Server] = a.ServerState;
              if (serverPlans != nullptr) (*serverPlans)[rec.Server] = a.ServerPlan;
            }
            return {};
          }
          // Only an answer that the resource is gone may clear the record; after any other error
          // it may still exist, and its UUID must be kept.
          if (!cloud::isGone(a.Found.error())) {
            return failWrap(a.Found.error(), "confirm {}: {}", rec.Name);
          }
          out.detail(
              "  {} {} no longer exists (deleted outside this tool): removed from state.json",
              rec.Name, rec.UUID);
          forget(state, rec);
          // Saved after each removal: if the network is gone and the next look-up fails, the file
          // already lacks the network.
          return save == Save::Yes ? saveOrStop(out, state) : Status{};
        }();
        if (!st) stopped = true;
        return st;
      });
}

}  // namespace upcloud
