/*
 * Exercises the state record at two levels: encodeState and decodeState on text, and the load,
 * save and delete calls on files. The encoding is compared byte for byte, keys added later must
 * stay absent until they are set, and decoding refuses wrong types and values that are not plain.
 * The file tests cover the error texts, the file mode, links and the choice of path. That path is
 * shared by the whole process, as is the working directory, so tests that change either one put it
 * back before they assert on the result.
 */
#include "core/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tool.h"

namespace upcloud {
namespace {

// These are the keys written even when they hold nothing; the optional ones, such as client_name,
// are left out. Indentation and the missing final newline are part of the comparison.
const char* kEmptyState = R"({
  "zone": "",
  "network": {
    "uuid": ""
  },
  "appview": {
    "server_uuid": "",
    "public_ip": "",
    "private_ip": ""
  },
  "hold": {
    "server_uuid": "",
    "public_ip": "",
    "private_ip": ""
  },
  "loadbalancer": {
    "uuid": ""
  },
  "object_storage": {
    "uuid": "",
    "endpoint": "",
    "region": "",
    "bucket": "",
    "access_key_id": ""
  }
})";

// The shared sample record. It leaves the deployment id, host keys, digests and binaries_deployed
// at their defaults, because the tests of additive keys use its encoding as the one without them.
InfraState fullState() {
  InfraState s;
  s.Zone = "fi-hel2";
  s.ClientName = "quillon";
  s.RepoBranch = "main";
  s.Network.UUID = "03aa";
  // The braces fill the leading fields in order: identifier, public address, private address.
  // Reordering those fields would swap the values without a compile error between strings.
  s.Appview = {"00a1", "127.0.0.2", "10.0.1.2"};
  s.Hold = {"00b2", "127.0.0.3", "10.0.1.3"};
  s.LB.UUID = "0aff";
  s.ObjectStorage = {"12ab", "https://s3.example.net", "europe-1", "quillon", "AKIA1"};
  s.ScannerEnabled = true;
  s.ScannerSecret = std::string(64, 'a');
  s.LabelerEnabled = true;
  return s;
}

TEST(State, EmptyRecordEncodesToTheFixedBytes) {
  auto bytes = encodeState(InfraState{});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kEmptyState);
}

TEST(State, OptionalKeysFollowTheirNeighbours) {
  auto bytes = encodeState(fullState());
  ASSERT_TRUE(bytes);
  const std::string head =
      "{\n  \"zone\": \"fi-hel2\",\n  \"client_name\": \"quillon\",\n  \"repo_branch\": \"main\",\n"
      "  \"network\": {\n";
  // Optional keys have a fixed place instead of being appended: client_name and repo_branch stand
  // between zone and network.
  EXPECT_EQ(bytes->substr(0, head.size()), head);
  auto tail = std::string("  },\n  \"scanner_enabled\": true,\n  \"scanner_secret\": \"") +
              std::string(64, 'a') + "\",\n  \"labeler_enabled\": true\n}";
  // The comparison is anchored at the end of the text, which also proves that nothing, not even a
  // newline, follows the closing brace.
  EXPECT_EQ(bytes->substr(bytes->size() - tail.size()), tail);
}

TEST(State, RoundTrips) {
  auto bytes = encodeState(fullState());
  ASSERT_TRUE(bytes);
  auto back = decodeState(*bytes);
  ASSERT_TRUE(back);
  auto again = encodeState(*back);
  ASSERT_TRUE(again);
  // Encoding the decoded record again compares all that is written without needing an equality
  // operator for the struct. Equal bytes would not reveal a field that is never written, hence the
  // checks of single values below.
  EXPECT_EQ(*again, *bytes);
  EXPECT_EQ(back->Hold.PrivateIP, "10.0.1.3");
  EXPECT_TRUE(back->LabelerEnabled);
}

// Whether a server has had its binaries is written only once it has: a
// file of an older release (without the key) loads as "not yet", and one of
// a server that never got them is byte for byte what that release wrote.
TEST(State, TheRecordOfDeployedBinariesIsAdditive) {
  InfraState s = fullState();
  auto older = encodeState(s);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->find("binaries_deployed"), std::string::npos);
  auto loaded = decodeState(*older);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->Appview.BinariesDeployed);
  EXPECT_FALSE(loaded->Hold.BinariesDeployed);

  s.Hold.BinariesDeployed = true;
  auto bytes = encodeState(s);
  ASSERT_TRUE(bytes);
  // The newline directly after true, with no comma, shows that this is the last key of the hold
  // object here.
  EXPECT_NE(bytes->find("    \"private_ip\": \"10.0.1.3\",\n    \"binaries_deployed\": true\n"),
            std::string::npos)
      << *bytes;
  auto back = decodeState(*bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Appview.BinariesDeployed);
  EXPECT_TRUE(back->Hold.BinariesDeployed);
  // A wrong type is an error and is not taken as "not yet".
  EXPECT_FALSE(decodeState(R"({"hold": {"binaries_deployed": "yes"}})"));
}

// The host key and the digests of what was deployed are written only when
// there are any: a file of an older tool reads as before and one written
// without them keeps its old bytes.
TEST(State, HostKeysAndDeployedDigestsAreAdditive) {
  auto old = decodeState(R"({"zone":"fi-hel2","appview":{"server_uuid":"00a1",)"
                         R"("public_ip":"127.0.0.2","private_ip":"10.0.1.2"}})");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Appview.UUID, "00a1");
  EXPECT_TRUE(old->Appview.HostKey.empty());
  EXPECT_TRUE(old->Appview.Deployed.empty());
  auto plain = encodeState(fullState());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("host_key"), std::string::npos);
  EXPECT_EQ(plain->find("deployed"), std::string::npos);

  InfraState s = fullState();
  // The values have the lengths that 32 bytes take: 43 characters in unpadded base64 and 64 in
  // hex. Decoding checks their form, so a shorter placeholder such as "abc" for the digest would
  // be refused.
  s.Hold.HostKey = "SHA256:" + std::string(43, 'A');
  s.Hold.Deployed["/opt/quillon/bin/quillon-hold"] = std::string(64, 'e');
  auto bytes = encodeState(s);
  ASSERT_TRUE(bytes);
  auto back = decodeState(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Hold.HostKey, s.Hold.HostKey);
  EXPECT_EQ(back->Hold.Deployed, s.Hold.Deployed);
  EXPECT_TRUE(back->Appview.Deployed.empty());
}

TEST(State, DecodeRules) {
  auto empty = decodeState("{}");
  ASSERT_TRUE(empty);
  // The fallback applies when the names are derived; the record needs no client_name of its own
  // for it.
  EXPECT_EQ(empty->Naming().ClientName, "quillon");
  EXPECT_EQ(empty->Naming().DisplayName(), "Quillon");

  // Unknown keys are skipped both at the top level and inside a known object, so a file with
  // additional fields still loads.
  auto extra =
      decodeState(R"({"zone":"de-fra1","future":{"x":1},"hold":{"server_uuid":"h","more":2}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Zone, "de-fra1");
  EXPECT_EQ(extra->Hold.UUID, "h");

  auto named = decodeState(R"({"client_name":"acme"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Naming().Appview(), "acme-appview");

  // The rows go from a wrong type in a field, to an array where an object belongs, to a root that
  // is no object, to text that is no JSON. Empty text is refused too, unlike "{}".
  struct {
    const char* Text;
  } bad[] = {{R"({"zone": 5})"},
             {R"({"scanner_enabled": "yes"})"},
             {R"({"appview": []})"},
             {R"({"object_storage": {"bucket": false}})"},
             {"[1,2]"},
             {"{not json"},
             {""}};
  for (const auto& b : bad) {
    auto r = decodeState(b.Text);
    EXPECT_FALSE(r) << b.Text;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << b.Text;
    }
  }
}

// The deployment's fields are additive: a file written before them loads
// with them empty, and a record that has them keeps them through a save.
TEST(State, DeploymentFieldsAreAdditive) {
  auto older = decodeState(R"({"zone":"fi-hel2","client_name":"acme",
    "network":{"uuid":"n"},"loadbalancer":{"uuid":"l"}})");
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ(older->DeploymentID, "");
  EXPECT_FALSE(older->LabelsPending);
  EXPECT_TRUE(older->CertificateBundles.empty());
  // Having no deployment id does not make a record empty: this one still names a network and a
  // load balancer.
  EXPECT_TRUE(older->recordsAnything());
  EXPECT_FALSE(InfraState{}.recordsAnything());

  InfraState s = *older;
  s.DeploymentID = "0123456789abcdef";
  s.LabelsPending = true;
  s.CertificateBundles = {"0a000000-0000-4000-8000-0000000b0001"};
  s.CertificateBundlesPending = {"tls-example-com"};
  auto bytes = encodeState(s);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"deployment_id\": \"0123456789abcdef\""), std::string::npos) << *bytes;
  auto back = decodeState(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->DeploymentID, s.DeploymentID);
  EXPECT_TRUE(back->LabelsPending);
  EXPECT_EQ(back->CertificateBundles, s.CertificateBundles);
  EXPECT_EQ(back->CertificateBundlesPending, s.CertificateBundlesPending);

  // An id goes into labels and list filters: only ids as the tool makes them.
  for (const char* bad : {R"({"deployment_id":"ABC12345"})", R"({"deployment_id":"1234"})",
                          R"({"deployment_id":"0123456789abcdef&label=x"})",
                          R"({"certificate_bundles":"x"})", R"({"certificate_bundles":[1]})"}) {
    // The last two rows concern certificate_bundles instead, which has to be an array and may hold
    // only strings.
    auto r = decodeState(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << bad;
  }
  auto made = newDeploymentID();
  ASSERT_TRUE(made);
  EXPECT_TRUE(isDeploymentID(*made)) << *made;
  // An id made from a constant or a coarse clock would repeat between two calls this close
  // together.
  EXPECT_NE(*made, *newDeploymentID());
}

// --state and UPCLOUD_STATE select another file; its directory is where the
// lock and the probe of the preflight go.
TEST(State, AnotherStateFileCanBeSelected) {
  test::TempDir dir;
  setStatePath(dir.file("other.json"));
  EXPECT_EQ(statePath(), dir.file("other.json"));
  EXPECT_EQ(stateDirectory(), dir.path());
  InfraState s;
  s.Zone = "nl-ams1";
  Status saved = saveState(s);
  // The selection is process-wide and an empty path restores the default. This comes before the
  // assertion, because a failed ASSERT returns at once and would leave later tests on this
  // directory's file.
  setStatePath("");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(std::filesystem::exists(dir.file("other.json")));
  EXPECT_EQ(statePath(), defaultStatePath());
  EXPECT_EQ(statePath(), sourceDir() + "/state.json");
}

// The state's names and addresses end up in paths, unit names and scripts
// run as root on the servers: anything but plain values is refused at load.
TEST(State, ValuesThatReachRemoteScriptsMustBePlain) {
  // The length limit is tested on both sides: 26 letters and 6 digits make 32 characters and pass,
  // one more digit makes 33 and fails. A leading digit is fine, a leading hyphen is not. Empty
  // values must pass, since encodeState itself writes them for whatever is not set.
  struct Row {
    const char* JSON;
    const char* Error;  // nullptr: accepted
  } rows[] = {
      {R"({"client_name":"acme"})", nullptr},
      {R"({"client_name":"acme-2","zone":"de-fra1"})", nullptr},
      {R"({"client_name":"0ops"})", nullptr},
      {R"({"client_name":"abcdefghijklmnopqrstuvwxyz012345"})", nullptr},  // 32
      {R"({"client_name":""})", nullptr},
      {R"({"appview":{"public_ip":"127.0.1.1","private_ip":"10.0.1.2"}})", nullptr},
      {R"({"hold":{"public_ip":"2001:db8::9"}})", nullptr},
      {R"({"client_name":"acme; rm -rf /"})",
       "client_name \"acme; rm -rf /\" is not a valid name (1 to 32 lower-case letters, digits and "
       "hyphens, not starting with a hyphen)"},
      {R"({"client_name":"Acme"})",
       "client_name \"Acme\" is not a valid name (1 to 32 lower-case letters, digits and hyphens, "
       "not starting with a hyphen)"},
      {R"({"client_name":"-rf"})",
       "client_name \"-rf\" is not a valid name (1 to 32 lower-case letters, digits and hyphens, "
       "not starting with a hyphen)"},
      {R"({"client_name":"a/b"})",
       "client_name \"a/b\" is not a valid name (1 to 32 lower-case letters, digits and hyphens, "
       "not starting with a hyphen)"},
      {R"j({"client_name":"$(id)"})j",
       "client_name \"$(id)\" is not a valid name (1 to 32 lower-case letters, digits and hyphens, "
       "not starting with a hyphen)"},
      {R"({"client_name":"abcdefghijklmnopqrstuvwxyz0123456"})",
       "client_name \"abcdefghijklmnopqrstuvwxyz0123456\" is not a valid name (1 to 32 lower-case "
       "letters, digits and hyphens, not starting with a hyphen)"},
      {R"({"zone":"fi-hel2 x"})",
       "zone \"fi-hel2 x\" is not a valid name (1 to 32 lower-case letters, digits and hyphens, "
       "not starting with a hyphen)"},
      {R"({"appview":{"public_ip":"127.0.1.1 -oProxyCommand=x"}})",
       "appview.public_ip \"127.0.1.1 -oProxyCommand=x\" is not an IP address"},
      {R"({"hold":{"private_ip":"host.example"}})",
       "hold.private_ip \"host.example\" is not an IP address"},
      // Identifiers go into request paths: "." and ".." would name a collection.
      {R"({"loadbalancer":{"uuid":"0a4f2c1e-0000-4000-8000-000000000001"}})", nullptr},
      {R"({"loadbalancer":{"uuid":".."}})",
       "loadbalancer.uuid \"..\" is not a resource identifier (letters, digits and hyphens)"},
      {R"({"network":{"uuid":"."}})",
       "network.uuid \".\" is not a resource identifier (letters, digits and hyphens)"},
      {R"({"appview":{"server_uuid":"00a1/../../account"}})",
       "appview.server_uuid \"00a1/../../account\" is not a resource identifier (letters, digits "
       "and hyphens)"},
      {R"({"object_storage":{"uuid":"12ab?x=1"}})",
       "object_storage.uuid \"12ab?x=1\" is not a resource identifier (letters, digits and "
       "hyphens)"},
      {R"({"hold":{"host_key":"SHA256:x; rm -rf /"}})",
       "hold.host_key \"SHA256:x; rm -rf /\" is not a SHA256 fingerprint"},
      {R"({"hold":{"deployed":{"/opt/x":"abc"}}})",
       "hold.deployed \"/opt/x\" is not a sha256 digest"},
  };
  for (const auto& r : rows) {
    auto s = decodeState(r.JSON);
    if (r.Error == nullptr) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(s) << r.JSON << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s) << r.JSON;
    EXPECT_TRUE(s.error().is(ErrorKind::Invalid)) << r.JSON;
    // The whole message is compared, so it has to give the dotted path of the field as well as the
    // refused value or key.
    EXPECT_EQ(s.error().message(), r.Error);
  }
}

TEST(State, AFileHoldingNullIsNotAnEmptyRecord) {
  test::TempDir dir;
  const std::string path = dir.file("state.json");
  // null is valid JSON, so a parser accepts it without complaint. Loading it as an empty record
  // would lose track of resources that still exist.
  for (const char* text : {"null", " null\n"}) {
    test::writeTextFile(path, text);
    auto s = loadStateFrom(path);
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().is(ErrorKind::Invalid));
    EXPECT_EQ(s.error().message(),
              "parse state.json: " + path +
                  ": cannot read null as a state record (it is the only record of resources you "
                  "pay for: fix or restore it, do not delete it)");
  }
}

TEST(State, FileOperations) {
  test::TempDir dir;
  std::string path = dir.file("state.json");

  auto missing = loadStateFrom(path);
  ASSERT_FALSE(missing);
  // The NotFound kind and the hint to run 'provision' belong to a file that is absent; the other
  // load failures below must not carry that kind.
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(), "read state.json: open " + path +
                                           ": No such file or directory (run 'provision' first)");
  EXPECT_TRUE(deleteStateAt(path)) << "deleting a missing file succeeds";

  ASSERT_TRUE(saveStateTo(path, fullState()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The record holds the scanner secret, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = loadStateFrom(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->LB.UUID, "0aff");

  test::writeTextFile(path, "{\"zone\": ");
  auto broken = loadStateFrom(path);
  ASSERT_FALSE(broken);
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  EXPECT_EQ(broken.error().message().rfind("parse state.json: ", 0), 0u)
      << broken.error().message();
  // A caller that took a damaged file for a missing one could start afresh and forget the recorded
  // resources.
  EXPECT_FALSE(broken.error().is(ErrorKind::NotFound));

  ASSERT_TRUE(deleteStateAt(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(State, AFileThatCannotBeUsedIsNamedAndMustBeKept) {
  test::TempDir dir;
  const std::string keep =
      " (it is the only record of resources you pay for: fix or restore it, do not delete it)";
  struct Case {
    const char* Name;
    std::string Text;
    std::string Cause;  // after "parse state.json: <path>: "
  };
  const std::vector<Case> cases = {
      {"cut off", "{\"zone\": ",
       "parse error at line 1, column 10: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"a stray comma on line 3", "{\n  \"zone\": \"fi-hel2\",\n}",
       "parse error at line 3, column 1: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"a value of the wrong type", "{\"appview\": {\"public_ip\": 7}}",
       "cannot read number as string at \"appview.public_ip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = dir.file("state.json");
    test::writeTextFile(path, c.Text);
    auto broken = loadStateFrom(path);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "parse state.json: " + path + ": " + c.Cause + keep);
    EXPECT_TRUE(broken.error().is(ErrorKind::Invalid));
    // Loading may not repair, truncate or move the file, since the message asks the user to
    // restore it.
    EXPECT_EQ(test::readTextFile(path), c.Text) << "the file is left as it was";
  }
  // There but unreadable (a directory in its place): not "run 'provision'
  // first", which would make a new deployment beside the old one.
  std::string dirPath = dir.file("state-dir");
  // Opening a directory for reading succeeds and only the read fails, which is why the message
  // below says "read" and not "open".
  std::filesystem::create_directory(dirPath);
  auto unreadable = loadStateFrom(dirPath);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "read state.json: read " + dirPath + ": Is a directory" + keep);
  EXPECT_FALSE(unreadable.error().is(ErrorKind::NotFound));
}

// A state.json that is a link (to a file kept elsewhere) stays a link; the
// file it names gets each save.
TEST(State, ALinkedStateFileIsWrittenThrough) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("kept"));
  const std::string target = dir.file("kept/state.json");
  test::writeTextFile(target, "{}");
  const std::string link = dir.file("state.json");
  // The target is relative, so it is resolved from the directory of the link and not from the
  // working directory.
  std::filesystem::create_symlink("kept/state.json", link);
  ASSERT_TRUE(saveStateTo(link, fullState()));
  // Renaming a temporary onto the link's own path would replace the link with a plain file and
  // leave the target at its old content, so the save has to follow the link first.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  auto back = loadStateFrom(target);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Hold.UUID, "00b2");
  // stateOnDisk takes no path, yet it is expected to give the record that was just saved and
  // loaded through the link.
  EXPECT_EQ(stateOnDisk()->Hold.UUID, "00b2");
}

TEST(State, SaveIntoMissingDirectoryFails) {
  auto st = saveStateTo("/nonexistent/dir/state.json", InfraState{});
  ASSERT_FALSE(st);
  // Only the prefix is compared; it tells a failed save apart from the "read" and "parse" failures
  // of loading.
  EXPECT_EQ(st.error().message().rfind("write state.json: ", 0), 0u) << st.error().message();
}

// The state file is bound to the compile-time source directory, not to the
// working directory.
TEST(State, PathDoesNotDependOnTheWorkingDirectory) {
  // The compiled-in directory need not exist where the tests run, and saving does not create it,
  // as the test above shows.
  std::filesystem::create_directories(sourceDir());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  test::TempDir a, b;
  // Saving from one directory and loading from another would fail if the path were relative: the
  // file would land in a and be looked for in b.
  ASSERT_EQ(::chdir(a.path().c_str()), 0);
  InfraState s;
  s.Zone = "nl-ams1";
  ASSERT_TRUE(saveState(s));
  ASSERT_EQ(::chdir(b.path().c_str()), 0);
  auto loaded = loadState();
  // The old working directory is restored before the result is asserted, so a failed load cannot
  // leave later tests in b.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Zone, "nl-ams1");
  EXPECT_EQ(statePath(), sourceDir() + "/state.json");
  EXPECT_FALSE(std::filesystem::exists(a.file("state.json")));
  EXPECT_FALSE(std::filesystem::exists(b.file("state.json")));
  // This file lies outside the temporary directories, so it has to be removed here or later tests
  // that use the default path would find it.
  ASSERT_TRUE(deleteState());
}

}  // namespace
}  // namespace upcloud
