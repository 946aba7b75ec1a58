/*
 * Picks rows out of the fixed service table by server, role and state switch, and turns a row into
 * URLs, paths and shell lines for one deployment. Rows are handed out as pointers or references to
 * constants with static storage, so callers never own them.
 */
#include "render/catalogue.h"

#include "core/strings.h"

namespace upcloud {

std::string ServiceRow::healthURL() const {
  if (HealthPath == nullptr) return "";
  return "http://localhost:" + std::to_string(Port) + HealthPath;
}

std::string ServiceRow::binaryPath(const Naming& n) const {
  return n.InstallDir() + "/bin/" + serviceName(n);
}

const ServiceRow& mainServiceOn(Host host) {
  for (const ServiceRow* s : kServiceCatalogue) {
    if (s->On == host && s->isMain()) return *s;
  }
  // Every host has its row; the catalogue above is fixed at compile time.
  return kAppviewService;
}

std::vector<const ServiceRow*> companionsOn(Host host, const InfraState& state) {
  std::vector<const ServiceRow*> out;
  for (const ServiceRow* s : kServiceCatalogue) {
    if (s->On == host && !s->isMain() && s->enabledIn(state)) out.push_back(s);
  }
  return out;
}

std::vector<const ServiceRow*> servicesOn(Host host, const InfraState& state) {
  std::vector<const ServiceRow*> out = {&mainServiceOn(host)};
  for (const ServiceRow* companion : companionsOn(host, state)) out.push_back(companion);
  return out;
}

const ServiceRow* findMainService(std::string_view name) {
  // The name of a companion gives nullptr too: "scanner" is in the table but is no main service.
  for (const ServiceRow* s : kServiceCatalogue) {
    if (s->isMain() && s->Name == name) return s;
  }
  return nullptr;
}

ServerState& serverOf(InfraState& state, Host host) {
  return host == Host::Appview ? state.Appview : state.Hold;
}

const ServerState& serverOf(const InfraState& state, Host host) {
  return host == Host::Appview ? state.Appview : state.Hold;
}

// Calls through row.DataDir, so the row must have one; both main rows hold nullptr there.
std::string dataDirCommands(const ServiceRow& row, const Naming& n) {
  const std::string dir = (n.*row.DataDir)();
  std::string mkdir = "mkdir -p";
  bool sub = false;
  for (const char* d : row.DataSubdirs) {
    if (d == nullptr) continue;
    mkdir += " " + shellQuote(dir + "/" + d);
    sub = true;
  }
  // With no subdirectory named, as in the labeler's row, mkdir would have no operand. Otherwise -p
  // makes dir as the parent.
  if (!sub) mkdir += " " + shellQuote(dir);
  const std::string user = n.SystemUser();
  return mkdir + "\nchown -R " + shellQuote(user + ":" + user) + " " + shellQuote(dir);
}

}  // namespace upcloud
