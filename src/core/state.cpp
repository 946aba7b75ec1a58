#include "core/state.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/fsutil.h"

namespace upcloud {

using ojson = nlohmann::ordered_json;

// What an operator must know before touching a state file that cannot be read.
constexpr const char* kStateIsTheOnlyRecord =
    "it is the only record of resources you pay for: fix or restore it, do not delete it";

upcloud::Naming InfraState::Naming() const {
  return upcloud::Naming{ClientName.empty() ? std::string(kDefaultClientName) : ClientName};
}

bool isSafeName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

namespace {

std::string& selectedStatePath() {
  static std::string path;
  return path;
}

}  // namespace

std::string defaultStatePath() { return joinPath(sourceDir(), "state.json"); }

std::string statePath() {
  const std::string& selected = selectedStatePath();
  return selected.empty() ? defaultStatePath() : selected;
}

void setStatePath(const std::string& path) { selectedStatePath() = path; }

std::string stateDirectory() {
  const std::string path = statePath();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDeploymentID(std::string_view id) {
  if (id.size() < 8 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Result<std::string> newDeploymentID() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return fail(Error("make deployment id: the system's random source failed"));
  }
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

bool InfraState::recordsAnything() const {
  return !Network.UUID.empty() || !Appview.UUID.empty() || !Hold.UUID.empty() || !LB.UUID.empty() ||
         !ObjectStorage.UUID.empty() || !CertificateBundles.empty();
}

Result<std::string> encodeState(const InfraState& s) {
  ojson j;
  j["zone"] = s.Zone;
  if (!s.ClientName.empty()) j["client_name"] = s.ClientName;
  if (!s.RepoBranch.empty()) j["repo_branch"] = s.RepoBranch;
  j["network"] = {{"uuid", s.Network.UUID}};
  auto server = [](const ServerState& ss) {
    ojson entry{{"server_uuid", ss.UUID}, {"public_ip", ss.PublicIP}, {"private_ip", ss.PrivateIP}};
    if (ss.BinariesDeployed) entry["binaries_deployed"] = true;
    return entry;
  };
  j["appview"] = server(s.Appview);
  j["hold"] = server(s.Hold);
  j["loadbalancer"] = {{"uuid", s.LB.UUID}};
  j["object_storage"] = {{"uuid", s.ObjectStorage.UUID},
                         {"endpoint", s.ObjectStorage.Endpoint},
                         {"region", s.ObjectStorage.Region},
                         {"bucket", s.ObjectStorage.Bucket},
                         {"access_key_id", s.ObjectStorage.AccessKeyID}};
  if (s.ScannerEnabled) j["scanner_enabled"] = true;
  if (!s.ScannerSecret.empty()) j["scanner_secret"] = s.ScannerSecret;
  if (s.LabelerEnabled) j["labeler_enabled"] = true;
  if (!s.DeploymentID.empty()) j["deployment_id"] = s.DeploymentID;
  if (s.LabelsPending) j["labels_pending"] = true;
  if (!s.CertificateBundles.empty()) j["certificate_bundles"] = s.CertificateBundles;
  if (!s.CertificateBundlesPending.empty()) {
    j["certificate_bundles_pending"] = s.CertificateBundlesPending;
  }
  try {
    // Invalid UTF-8 in a value is replaced rather than refused, so a save
    // never fails on text that came from elsewhere.
    return j.dump(2, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(Error(std::string("marshal state: ") + e.what(), ErrorKind::Invalid));
  }
}

namespace {

// Reads one optional field of the expected type; null counts as absent.
class Reader {
 public:
  explicit Reader(const ojson& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  Status text(const char* key, std::string& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return {};
    if (!it->is_string()) return mismatch(key, "string", *it);
    out = it->get<std::string>();
    return {};
  }
  Status flag(const char* key, bool& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return {};
    if (!it->is_boolean()) return mismatch(key, "boolean", *it);
    out = it->get<bool>();
    return {};
  }
  Status texts(const char* key, std::vector<std::string>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return {};
    if (!it->is_array()) return mismatch(key, "array", *it);
    for (const auto& v : *it) {
      if (!v.is_string()) return mismatch(key, "array of strings", *it);
      out.push_back(v.get<std::string>());
    }
    return {};
  }
  Result<const ojson*> object(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    if (!it->is_object()) return mismatch(key, "object", *it);
    return &*it;
  }
  std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

 private:
  tl::unexpected<Error> mismatch(const char* key, const char* want, const ojson& got) const {
    return fail(Error(
        "cannot read " + std::string(got.type_name()) + " as " + want + " at \"" + path(key) + "\"",
        ErrorKind::Invalid));
  }
  const ojson& obj_;
  std::string where_;
};

Status decodeInto(const ojson& root, InfraState& s) {
  Reader r(root, "");
  UC_TRY(r.text("zone", s.Zone));
  UC_TRY(r.text("client_name", s.ClientName));
  UC_TRY(r.text("repo_branch", s.RepoBranch));

  auto sub = [&](const char* key, auto&& fill) -> Status {
    UC_TRY_ASSIGN(const ojson* obj, r.object(key));
    if (obj == nullptr) return {};
    return fill(Reader(*obj, r.path(key)));
  };
  UC_TRY(sub("network", [&](const Reader& n) { return n.text("uuid", s.Network.UUID); }));
  auto server = [](ServerState& ss) {
    return [&ss](const Reader& n) -> Status {
      UC_TRY(n.text("server_uuid", ss.UUID));
      UC_TRY(n.text("public_ip", ss.PublicIP));
      UC_TRY(n.text("private_ip", ss.PrivateIP));
      return n.flag("binaries_deployed", ss.BinariesDeployed);
    };
  };
  UC_TRY(sub("appview", server(s.Appview)));
  UC_TRY(sub("hold", server(s.Hold)));
  UC_TRY(sub("loadbalancer", [&](const Reader& n) { return n.text("uuid", s.LB.UUID); }));
  UC_TRY(sub("object_storage", [&](const Reader& n) -> Status {
    UC_TRY(n.text("uuid", s.ObjectStorage.UUID));
    UC_TRY(n.text("endpoint", s.ObjectStorage.Endpoint));
    UC_TRY(n.text("region", s.ObjectStorage.Region));
    UC_TRY(n.text("bucket", s.ObjectStorage.Bucket));
    return n.text("access_key_id", s.ObjectStorage.AccessKeyID);
  }));
  UC_TRY(r.flag("scanner_enabled", s.ScannerEnabled));
  UC_TRY(r.text("scanner_secret", s.ScannerSecret));
  UC_TRY(r.flag("labeler_enabled", s.LabelerEnabled));
  UC_TRY(r.text("deployment_id", s.DeploymentID));
  UC_TRY(r.flag("labels_pending", s.LabelsPending));
  UC_TRY(r.texts("certificate_bundles", s.CertificateBundles));
  return r.texts("certificate_bundles_pending", s.CertificateBundlesPending);
}

bool isIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The values that go into names, paths and remote scripts.
Status checkValues(const InfraState& s) {
  auto name = [](const char* key, const std::string& v) -> Status {
    if (v.empty() || isSafeName(v)) return {};
    return fail(Error(fmt::format("{} \"{}\" is not a valid name (1 to 32 lower-case letters, "
                                  "digits and hyphens, not starting with a hyphen)",
                                  key, v),
                      ErrorKind::Invalid));
  };
  UC_TRY(name("client_name", s.ClientName));
  UC_TRY(name("zone", s.Zone));
  if (!s.DeploymentID.empty() && !isDeploymentID(s.DeploymentID)) {
    return fail(Error(fmt::format("deployment_id \"{}\" is not a deployment id (8 to 32 "
                                  "lower-case hex digits)",
                                  s.DeploymentID),
                      ErrorKind::Invalid));
  }
  auto address = [](const char* key, const std::string& v) -> Status {
    if (v.empty() || isIPLiteral(v)) return {};
    return fail(Error(fmt::format("{} \"{}\" is not an IP address", key, v), ErrorKind::Invalid));
  };
  UC_TRY(address("appview.public_ip", s.Appview.PublicIP));
  UC_TRY(address("appview.private_ip", s.Appview.PrivateIP));
  UC_TRY(address("hold.public_ip", s.Hold.PublicIP));
  return address("hold.private_ip", s.Hold.PrivateIP);
}

}  // namespace

Result<InfraState> decodeState(std::string_view bytes) {
  ojson root;
  try {
    root = ojson::parse(bytes);
  } catch (const std::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 10:
    // ..." without the library's bracketed tag: the position and the cause.
    std::string what = e.what();
    if (what.rfind("[json.exception.", 0) == 0 && what.find("] ") != std::string::npos) {
      what = what.substr(what.find("] ") + 2);
    }
    return fail(Error(what, ErrorKind::Invalid));
  }
  InfraState s;
  if (!root.is_object()) {
    return fail(Error(std::string("cannot read ") + root.type_name() + " as a state record",
                      ErrorKind::Invalid));
  }
  UC_TRY(decodeInto(root, s));
  UC_TRY(checkValues(s));
  return s;
}

Result<InfraState> loadStateFrom(const std::string& path) {
  // A file that is there but cannot be used must not be thrown away.
  auto keepIt = [](std::string text, const Error& cause) {
    Error e(text + " (" + kStateIsTheOnlyRecord + ")");
    e.withCause(cause);
    return fail(std::move(e));
  };
  auto bytes = readFile(path);
  if (!bytes && !bytes.error().is(ErrorKind::NotFound)) {
    return keepIt("read state.json: " + bytes.error().message(), bytes.error());
  }
  if (!bytes) return failWrap(bytes.error(), "read state.json: {} (run 'provision' first)");
  auto state = decodeState(*bytes);
  if (!state)
    return keepIt("parse state.json: " + path + ": " + state.error().message(), state.error());
  return state;
}

Status saveStateTo(const std::string& path, const InfraState& state) {
  UC_TRY_ASSIGN(std::string bytes, encodeState(state));
  auto st = writeFileAtomic(path, bytes, 0600);
  if (!st) return failWrap(st.error(), "write state.json: {}");
  return {};
}

Status deleteStateAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return failWrap(systemError("remove " + path, errno), "remove state.json: {}");
  }
  return {};
}

Result<InfraState> loadState() { return loadStateFrom(statePath()); }
Status saveState(const InfraState& state) { return saveStateTo(statePath(), state); }
Status deleteState() { return deleteStateAt(statePath()); }

}  // namespace upcloud
