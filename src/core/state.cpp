/*
 * Converts the deployment record to JSON and back, and loads, saves and deletes it at a selectable
 * path. A load parses the bytes, fills an InfraState through typed field readers and then checks
 * the values that end up in names, paths and scripts. A save encodes the record, follows symbolic
 * links to the real file and replaces that file atomically. Successful loads, saves and deletes
 * also update a mutex-guarded snapshot, from which the process can tell what the file holds. The
 * path is looked up at each call, so it has to be selected before the first load.
 */
#include "core/state.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/fsutil.h"

namespace upcloud {

using ojson = nlohmann::ordered_json;

// What an operator must know before touching a state file that cannot be read.
constexpr const char* kStateIsTheOnlyRecord =
    "it is the only record of resources you pay for: fix or restore it, do not delete it";

// The default is applied at each call and not stored: ClientName stays empty, so encodeState goes
// on omitting client_name.
upcloud::Naming InfraState::Naming() const {
  return upcloud::Naming{ClientName.empty() ? std::string(kDefaultClientName) : ClientName};
}

bool isSafeName(std::string_view name) {
  // A leading hyphen is refused because a command line would take such a name for an option.
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

namespace {

// Returned by reference so that setStatePath can assign through it. The local static is built on
// first use, which makes it independent of static initialization order. Its later reads and writes
// take no lock, so select the path before other threads ask for it.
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

// Examples: "state.json" gives ".", "/state.json" gives "/", and "/srv/a/state.json" gives
// "/srv/a". The root case needs its own branch because substr(0, 0) would give an empty string.
std::string stateDirectory() {
  const std::string path = statePath();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDeploymentID(std::string_view id) {
  // The range is wider than what newDeploymentID makes (16 digits), so ids of other lengths from 8
  // to 32 load too.
  if (id.size() < 8 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool isIPLiteral(const std::string& s) {
  // Sized for the larger of the two address forms: 16 bytes for IPv6, of which IPv4 fills 4. The
  // parsed bytes are discarded; the return value 1 is what tells a literal from a host name.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isResourceID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return true;
}

// Eight random bytes become 16 hex digits, a length and alphabet that isDeploymentID accepts, so a
// saved id passes the check on the next load.
Result<std::string> newDeploymentID() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return fail(Error("make deployment id: the system's random source failed"));
  }
  std::string id;
  // The zero padding keeps two digits per byte: 0x0a gives "0a". Without it the length would vary
  // with the bytes drawn.
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// What counts is identifiers of created resources. A state that holds just a deployment id,
// settings or pending bundle names still counts as recording nothing.
bool InfraState::recordsAnything() const {
  return !Network.UUID.empty() || !Appview.UUID.empty() || !Hold.UUID.empty() || !LB.UUID.empty() ||
         !ObjectStorage.UUID.empty() || !CertificateBundles.empty();
}

// ordered_json keeps insertion order, so the order of these statements is the key order in the
// file; moving one changes the bytes of saved files. The zone and the resource objects are written
// even when empty, while the other fields appear only when set, which the decoder reads back as
// their defaults.
Result<std::string> encodeState(const InfraState& s) {
  ojson j;
  j["zone"] = s.Zone;
  if (!s.ClientName.empty()) j["client_name"] = s.ClientName;
  if (!s.RepoBranch.empty()) j["repo_branch"] = s.RepoBranch;
  j["network"] = {{"uuid", s.Network.UUID}};
  auto server = [](const ServerState& ss) {
    ojson o{{"server_uuid", ss.UUID}, {"public_ip", ss.PublicIP}, {"private_ip", ss.PrivateIP}};
    // Written only when there is something to record, so a state without
    // them reads as before.
    if (ss.BinariesDeployed) o["binaries_deployed"] = true;
    if (!ss.HostKey.empty()) o["host_key"] = ss.HostKey;
    if (!ss.Deployed.empty()) {
      ojson d = ojson::object();
      // Deployed is a std::map, so the paths come out sorted and equal records encode to equal
      // bytes.
      for (const auto& [path, digest] : ss.Deployed) d[path] = digest;
      o["deployed"] = std::move(d);
    }
    return o;
  };
  j["appview"] = server(s.Appview);
  j["hold"] = server(s.Hold);
  j["loadbalancer"] = {{"uuid", s.LB.UUID}};
  // Only the id of the access key is recorded; ObjectStorageState has no field for its secret.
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
  // Keeps a reference to obj, so the JSON tree must outlive the reader. where is the dotted path
  // of obj within the file, empty for the root, and serves the error messages alone.
  explicit Reader(const ojson& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // Leaves out untouched when the key is absent or null, so the field keeps its default. Another
  // type is refused, not converted: {"zone": 5} fails with: cannot read number as string at
  // "zone".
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
  // Appends to out, so the caller passes an empty vector. A null element is refused like other
  // non-strings, and the message names the whole list: ["a", 1] gives "cannot read array as array
  // of strings". Elements read before the bad one stay in out, which is harmless because
  // decodeState then drops the record.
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
  // An object of strings, as a map; absent or null leaves out as it is.
  Status textMap(const char* key, std::map<std::string, std::string>& out) const {
    UC_TRY_ASSIGN(const ojson* obj, object(key));
    if (obj == nullptr) return {};
    Reader inner(*obj, path(key));
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      // Declared afresh for each entry, so a null value is stored as an empty string and not as
      // the previous entry's digest. For the "deployed" map, checkValues then refuses that empty
      // digest.
      std::string v;
      UC_TRY(inner.text(it.key().c_str(), v));
      out[it.key()] = v;
    }
    return {};
  }
  // Has three outcomes: a null pointer for an absent or null key, a pointer into the parsed tree
  // (valid as long as the tree is), or an error for another type. Callers must test for null
  // before dereferencing.
  Result<const ojson*> object(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    if (!it->is_object()) return mismatch(key, "object", *it);
    return &*it;
  }
  // Within "appview" the key "deployed" gives "appview.deployed"; at the root "zone" stays "zone".
  std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

 private:
  // Returns the bare unexpected value because it converts both to the Status of the field readers
  // and to the Result of object().
  tl::unexpected<Error> mismatch(const char* key, const char* want, const ojson& got) const {
    return fail(Error(
        "cannot read " + std::string(got.type_name()) + " as " + want + " at \"" + path(key) + "\"",
        ErrorKind::Invalid));
  }
  const ojson& obj_;
  std::string where_;
};

// Fills s field by field and stops at the first error, leaving s half filled; decodeState returns
// just the error then. No key is required, so "{}" decodes to a default record.
Status decodeInto(const ojson& root, InfraState& s) {
  Reader r(root, "");
  UC_TRY(r.text("zone", s.Zone));
  UC_TRY(r.text("client_name", s.ClientName));
  UC_TRY(r.text("repo_branch", s.RepoBranch));

  // Runs fill on a reader for the nested object, or skips it when the object is absent, so that
  // part of the record keeps its defaults. The extended path makes errors read like
  // "hold.public_ip".
  auto sub = [&](const char* key, auto&& fill) -> Status {
    UC_TRY_ASSIGN(const ojson* obj, r.object(key));
    if (obj == nullptr) return {};
    return fill(Reader(*obj, r.path(key)));
  };
  UC_TRY(sub("network", [&](const Reader& n) { return n.text("uuid", s.Network.UUID); }));
  // Builds the fill step shared by both servers. The returned lambda holds a reference to ss,
  // which is a member of s and so outlives the call.
  auto server = [](ServerState& ss) {
    return [&ss](const Reader& n) -> Status {
      UC_TRY(n.text("server_uuid", ss.UUID));
      UC_TRY(n.text("public_ip", ss.PublicIP));
      UC_TRY(n.text("private_ip", ss.PrivateIP));
      UC_TRY(n.flag("binaries_deployed", ss.BinariesDeployed));
      UC_TRY(n.text("host_key", ss.HostKey));
      return n.textMap("deployed", ss.Deployed);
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

// Upper-case hex is refused, so a digest has a single spelling and can be compared as plain text.
bool isSha256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "SHA256:" and the unpadded base64 of 32 bytes, as ssh-keygen -l prints it.
bool isHostKeyFingerprint(const std::string& s) {
  constexpr std::string_view kPrefix = "SHA256:";
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters (42.67 rounded up).
  // With the 7-character prefix the whole string is 50 long.
  if (s.size() != kPrefix.size() + 43 || s.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (size_t i = kPrefix.size(); i < s.size(); ++i) {
    char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/')) {
      return false;
    }
  }
  return true;
}

// The values that go into names, paths and remote scripts.
Status checkValues(const InfraState& s) {
  // Empty passes here and in the checks below, because an empty field means that nothing is
  // recorded yet.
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
  UC_TRY(address("hold.private_ip", s.Hold.PrivateIP));
  auto id = [](const char* key, const std::string& v) -> Status {
    if (v.empty() || isResourceID(v)) return {};
    return fail(Error(fmt::format("{} \"{}\" is not a resource identifier (letters, digits "
                                  "and hyphens)",
                                  key, v),
                      ErrorKind::Invalid));
  };
  UC_TRY(id("network.uuid", s.Network.UUID));
  UC_TRY(id("appview.server_uuid", s.Appview.UUID));
  UC_TRY(id("hold.server_uuid", s.Hold.UUID));
  UC_TRY(id("loadbalancer.uuid", s.LB.UUID));
  UC_TRY(id("object_storage.uuid", s.ObjectStorage.UUID));
  auto server = [](const char* key, const ServerState& ss) -> Status {
    if (!ss.HostKey.empty() && !isHostKeyFingerprint(ss.HostKey)) {
      return fail(
          Error(fmt::format("{}.host_key \"{}\" is not a SHA256 fingerprint", key, ss.HostKey),
                ErrorKind::Invalid));
    }
    for (const auto& [path, digest] : ss.Deployed) {
      if (!isSha256Hex(digest)) {
        return fail(Error(fmt::format("{}.deployed \"{}\" is not a sha256 digest", key, path),
                          ErrorKind::Invalid));
      }
    }
    return {};
  };
  UC_TRY(server("appview", s.Appview));
  return server("hold", s.Hold);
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
  // Must come before decodeInto: find() on a JSON value that is not an object just returns end(),
  // so a file holding "null" or "[]" would otherwise load as a record without resources.
  if (!root.is_object()) {
    return fail(Error(std::string("cannot read ") + root.type_name() + " as a state record",
                      ErrorKind::Invalid));
  }
  UC_TRY(decodeInto(root, s));
  UC_TRY(checkValues(s));
  return s;
}

namespace {

std::mutex gDiskMu;
// Has two kinds of empty: no value means that this process does not know what the file holds,
// while a default InfraState means that it is known to record nothing.
std::optional<InfraState> gOnDisk;

void noteOnDisk(const InfraState& s) {
  std::lock_guard lock(gDiskMu);
  gOnDisk = s;
}

// The file a save replaces: path itself, or what its chain of symbolic
// links ends at (relative links resolved from their own directory), so the
// link stays and its target gets the new content.
std::string saveTarget(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = path;
  // The limit ends a cycle of links, such as a to b to a, which would otherwise loop forever. A
  // link whose target does not exist yet resolves to that target's path, since the missing file is
  // not itself a link.
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    // A link /srv/state.json that names "data/s.json" resolves to /srv/data/s.json, whatever the
    // working directory.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p.string();
}

}  // namespace

std::optional<InfraState> stateOnDisk() {
  std::lock_guard lock(gDiskMu);
  // Returns a copy made under the lock, so the caller can use it while another thread saves.
  return gOnDisk;
}

void forgetStateOnDisk() {
  std::lock_guard lock(gDiskMu);
  gOnDisk.reset();
}

Result<InfraState> loadStateFrom(const std::string& path) {
  // A file that is there but cannot be used must not be thrown away.
  auto keepIt = [](std::string text, const Error& cause) {
    Error e(text + " (" + kStateIsTheOnlyRecord + ")");
    e.withCause(cause);
    return fail(std::move(e));
  };
  auto bytes = readFile(path);
  // A missing file is the normal state before the first provision and gets its own message below.
  // Other read failures may hide a real record, so they carry the warning to keep the file. They
  // leave the snapshot as it was, and so does a failed decode.
  if (!bytes && !bytes.error().is(ErrorKind::NotFound)) {
    return keepIt("read state.json: " + bytes.error().message(), bytes.error());
  }
  if (!bytes) {
    // No file records nothing.
    noteOnDisk(InfraState{});
    return failWrap(bytes.error(), "read state.json: {} (run 'provision' first)");
  }
  auto state = decodeState(*bytes);
  if (!state)
    return keepIt("parse state.json: " + path + ": " + state.error().message(), state.error());
  noteOnDisk(*state);
  return state;
}

// Encoding comes first, so a failure there touches no file, and the snapshot changes only after
// the write succeeded. Values are not checked here: the caller must supply ones that checkValues
// accepts, or the next load refuses the file. Mode 0600 matters because the record can contain the
// scanner secret.
Status saveStateTo(const std::string& path, const InfraState& state) {
  UC_TRY_ASSIGN(std::string bytes, encodeState(state));
  auto st = writeFileAtomic(saveTarget(path), bytes, 0600);
  if (!st) return failWrap(st.error(), "write state.json: {}");
  noteOnDisk(state);
  return {};
}

Status deleteStateAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return failWrap(systemError("remove " + path, errno), "remove state.json: {}");
  }
  // Stores an empty record instead of resetting the snapshot, since after a delete the process
  // knows that nothing is recorded.
  noteOnDisk(InfraState{});
  return {};
}

Result<InfraState> loadState() { return loadStateFrom(statePath()); }
Status saveState(const InfraState& state) { return saveStateTo(statePath(), state); }
Status deleteState() { return deleteStateAt(statePath()); }

}  // namespace upcloud
