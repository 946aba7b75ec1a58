// `--dry-run` as an operator uses it: the plan of provision, update and
// teardown against the simulator and the sandboxed servers, checked against
// the simulator's request log (nothing but reads), the servers' files
// (untouched) and what a real run then does.
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cloud/api.h"
#include "core/strings.h"
#include "e2e/world.h"
#include "yamltree/emit.h"
#include "yamltree/merge.h"

namespace upcloud::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The lines of text that start with prefix.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  // With an empty prefix each line matches, which WhatAFreshDryRunListsIsWhatTheRealRunMakes uses
  // to walk a whole plan in order.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then becomes size + 1 and the
    // loop ends. A text that does end in a newline gives no extra empty line, since pos then
    // equals the size.
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    pos = eol + 1;
  }
  return out;
}

// Fixture shared by the dry-run tests. Its helpers put together the command lines and read back
// the two things a dry run must leave alone: the simulator's request log through writes() and the
// servers' files through serverFiles().
class DryRunTest : public WorldTest {
 protected:
  // Runs `provision` with the SSH key and then extra. typed is handed to the run as the answers to
  // its questions, so "n\n" declines one; a run that gets no typed text should not need to ask.
  ToolResult provision(std::vector<std::string> extra = {}, const std::string& typed = "") {
    std::vector<std::string> args = {"provision", "--ssh-key", world().sshKeyPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    return world().run(args, typed);
  }
  // The first run of a deployment, which has to name its zone and plan. Later runs go through
  // provision() without these two, because the state file already records them. extra comes last
  // on the command line.
  ToolResult fresh(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--zone", "fi-hel2", "--plan", "1xCPU-2GB"};
    args.insert(args.end(), extra.begin(), extra.end());
    return provision(args);
  }
  // Reads the secret from the simulator's own resources, so a provision must have run first to
  // make the storage, its user and its key. Re-runs hand it back with --s3-secret, since the plan
  // itself says the secret is shown once.
  std::string secretKey() {
    return world().sim().resources()["object_storages"][0]["users"][0]["access_keys"][0].value(
        "secret_access_key", "");
  }
  // Every logged request that is not a read.
  std::vector<std::string> writes() {
    // Covers the log since the last clearRequests(), so a test that provisions first must clear
    // the log before the run it wants to judge. A log entry without a method counts as a write
    // too, because "" is not "GET".
    std::vector<std::string> out;
    for (const auto& r : world().sim().requests()) {
      if (r.value("method", "") != "GET") {
        out.push_back(r.value("method", "") + " " + r.value("path", ""));
      }
    }
    return out;
  }
  // Every file below the directories a run writes on a server.
  std::map<std::string, std::string> serverFiles(const std::string& ip) {
    // The result maps a path to its content, so comparing two snapshots with == notices added,
    // removed and changed files alike.
    return world().serverFiles(ip, {"/etc", "/opt", "/var/lib/cloud", "/var/lib/quillon"});
  }
};

TEST_F(DryRunTest, AFreshProvisionListsEveryResourceWithItsPriceAndSendsNoWrite) {
  // The exit code carries the verdict throughout these tests: 0 when the plan leaves nothing to
  // do, 2 when it holds changes or unknowns, and 1 when the run stops with an error.
  auto r = fresh({"--dry-run"});
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  EXPECT_EQ(writes(), std::vector<std::string>{}) << world().sim().requests().dump(1);
  EXPECT_FALSE(world().hasState());
  EXPECT_EQ(world().count("servers"), 0u);

  // Where an expected string spans a heading and its first item, the line break inside it also
  // pins their order: the item has to follow directly below its own section's heading.
  for (const std::string& l : std::vector<std::string>{
           "Dry run: what `provision` would do (nothing is changed)\n",
           "Object storage quillon\n  + create: object storage quillon in region europe-1",
           "  + create: access key (its secret is shown once)\n",
           "Private network quillon-private\n  + create: quillon-private (10.0.1.0/24)\n",
           "Appview server quillon-appview\n  + create: server quillon-appview (plan 1xCPU-2GB, "
           "Debian template 01000000-0000-4000-8000-000020080100;",
           "  + create: binaries built and uploaded: tarn-appview\n",
           "Hold server quillon-hold\n  + create: server quillon-hold (plan 1xCPU-2GB",
           "  + create: binaries built and uploaded: tarn-hold\n",
           "Firewall rules\n  + create: appview: 7 rules\n  + create: hold: 7 rules\n",
           "Load balancer quillon-lb\n  + create: quillon-lb (plan essentials)\n",
           "  + create: TLS certificate fi-hel2.cove.registry.example.com\n",
           "  ? unknown: its DNS name (for the CNAME records): known once the API has made it\n",
           "Estimated monthly price (672 billed hours):\n"
           "  appview server (1xCPU-2GB)    13.00 EUR/month\n"
           "  appview disk (50 GB maxiops)  included in the plan\n"
           "  hold server (1xCPU-2GB)       13.00 EUR/month\n",
           "  load balancer (essentials)    price not listed\n"
           "  object storage                price not listed\n"
           "  total                         26.00 EUR/month + what is not listed\n",
       }) {
    EXPECT_TRUE(contains(r.Out, l)) << l << "\n--- output:\n" << r.Out;
  }
  // "  = " marks an unchanged item. On an empty account there is nothing that could be unchanged,
  // so a single such line would mean that the plan took something for already made.
  EXPECT_EQ(linesStarting(r.Out, "  = ").size(), 0u) << r.Out;

  // The same plan as one document on standard output.
  auto j = fresh({"--dry-run", "-o", "json"});
  EXPECT_EQ(j.ExitCode, 2) << j.Err;
  // With exceptions switched off, a bad document comes back as a discarded value instead of a
  // throw, so the assertion below can print the output that failed to parse. The other JSON tests
  // parse the same way.
  auto doc = nlohmann::json::parse(j.Out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << j.Out;
  EXPECT_EQ(doc["command"], "provision");
  EXPECT_EQ(doc["changes"], true);
  EXPECT_EQ(doc["price"]["hours_per_month"], 672);
  EXPECT_EQ(doc["price"]["currency"], "EUR");
  // The total is the two servers at 13.00 each. What has no listed price adds nothing to the sum
  // and is only noted beside it.
  EXPECT_DOUBLE_EQ(doc["price"]["total_monthly"].get<double>(), 26.0);
  EXPECT_EQ(doc["price"]["lines"][4]["note"], "price not listed");
  EXPECT_EQ(doc["resources"][0]["heading"], "Object storage quillon");
  EXPECT_EQ(doc["resources"][0]["items"][0]["change"], "create");
  // The log has not been cleared since the test began, so this covers both dry runs, the text one
  // and the JSON one.
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

// The configuration file at path on a server without its top-level key.
void dropTopLevelKey(const std::string& file, const std::string& key) {
  auto doc = parseYAML(readTextFile(file));
  // A fatal assertion in a helper returns only from the helper. Callers therefore check
  // HasFatalFailure() right after the call, or they would go on with a file that was never
  // changed.
  ASSERT_TRUE(doc) << file;
  YamlNode* root = unwrapDocNode(*doc);
  ASSERT_NE(root, nullptr) << file;
  // A mapping's children alternate between key and value, so the loop steps by two and the erase
  // takes out a pair: a key found at i = 2 removes children 2 and 3. The bound i + 1 keeps the
  // value's index in range.
  auto& kids = root->Children;
  bool dropped = false;
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    if (kids[i].Value == key) {
      kids.erase(kids.begin() + static_cast<long>(i), kids.begin() + static_cast<long>(i) + 2);
      dropped = true;
      break;
    }
  }
  ASSERT_TRUE(dropped) << file << " has no key " << key;
  // The whole document is emitted again, so the file's layout may differ from the original beyond
  // the dropped key. Later checks should compare its keys and not its text.
  auto text = emitYAML(*doc);
  ASSERT_TRUE(text);
  writeTextFile(file, *text);
}

// What the dry run of a fresh provision lists is what the real run then
// makes: each resource it lists as created is one create request in the
// simulator's log (and nothing is made that it does not list), and each
// binary it lists reaches its server.
TEST_F(DryRunTest, WhatAFreshDryRunListsIsWhatTheRealRunMakes) {
  auto plan = fresh({"--dry-run"});
  ASSERT_EQ(plan.ExitCode, 2) << plan.Out << plan.Err;
  // The plan's creations, by kind, from its sections' "+ create" items.
  std::multiset<std::string> planned;
  std::string heading;
  std::vector<std::string> binaries;
  for (const std::string& line : linesStarting(plan.Out, "")) {
    // Headings are the lines that do not start with a space. Because the lines come in order,
    // heading names the section that the following items belong to, which the firewall and load
    // balancer cases below depend on.
    if (!line.empty() && line[0] != ' ') heading = line;
    const std::string mark = "  + create: ";
    if (line.rfind(mark, 0) != 0) continue;
    const std::string item = line.substr(mark.size());
    auto starts = [&](const char* p) { return item.rfind(p, 0) == 0; };
    if (starts("object storage ")) planned.insert("object storage");
    if (starts("user ")) planned.insert("user");
    if (starts("access key")) planned.insert("access key");
    if (starts("bucket ")) planned.insert("bucket");
    if (heading.rfind("Private network ", 0) == 0) planned.insert("network");
    // "server " is 7 characters long, so for "server quillon-appview (plan ..." the next space is
    // at 22 and the 22 - 7 = 15 characters between are the name. The real run's side builds the
    // same form from the title in the request.
    if (starts("server ")) planned.insert("server " + item.substr(7, item.find(' ', 7) - 7));
    // 29 is the length of the text tested for, so what remains is the binary's name. Binaries are
    // kept apart from planned because they go to the servers and leave no create request in the
    // API log.
    if (starts("binaries built and uploaded: ")) binaries.push_back(item.substr(29));
    // An item such as "appview: 7 rules" gives "firewall appview". The heading is what tells it
    // apart, since the item itself does not mention the firewall.
    if (heading == "Firewall rules") planned.insert("firewall " + item.substr(0, item.find(':')));
    // Both tests are needed: other items are listed as created in the load balancer's section too,
    // and only the one that begins with its name stands for the load balancer.
    if (heading.rfind("Load balancer ", 0) == 0 && starts("quillon-lb ")) {
      planned.insert("load balancer");
    }
    if (starts("TLS certificate ")) planned.insert("certificate");
  }
  // Without this floor, a change in the plan's wording could leave planned almost empty and the
  // comparison below with little to say.
  ASSERT_GE(planned.size(), 10u) << plan.Out;

  // The log must hold the real run's requests and nothing before them, as each one is counted
  // below.
  world().sim().clearRequests();
  auto real = fresh();
  ASSERT_EQ(real.ExitCode, 0) << real.Out << real.Err;
  InfraState s = world().state();
  std::multiset<std::string> made;
  for (const auto& r : world().sim().requests()) {
    const std::string method = r.value("method", "");
    std::string path = r.value("path", "");
    // The trailing slash goes first, so that "/1.3/server/" and "/1.3/server" count as the same
    // request in the exact comparisons.
    if (!path.empty() && path.back() == '/') path.pop_back();
    auto ends = [&](const std::string& tail) {
      return path.size() >= tail.size() &&
             path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Creating the storage is matched by its exact path, while users and buckets need the prefix
    // and the ending. A POST below an existing storage is thus not mistaken for a new storage.
    if (method == "POST" && path == "/1.3/object-storage-2") made.insert("object storage");
    if (method == "POST" && path.rfind("/1.3/object-storage-2/", 0) == 0 && ends("/users")) {
      made.insert("user");
    }
    if (method == "POST" && ends("/access-keys")) made.insert("access key");
    if (method == "POST" && path.rfind("/1.3/object-storage-2/", 0) == 0 && ends("/buckets")) {
      made.insert("bucket");
    }
    if (method == "POST" && path == "/1.3/network") made.insert("network");
    if (method == "POST" && path == "/1.3/server") {
      made.insert("server " + r["body"]["server"].value("title", ""));
    }
    // The rules of a server are sent as one PUT that replaces the whole set, so there is one entry
    // for each server however many rules it has. The UUIDs come from the state that the real run
    // has just written.
    if (method == "PUT" && path == "/1.3/server/" + s.Appview.UUID + "/firewall_rule") {
      made.insert("firewall appview");
    }
    if (method == "PUT" && path == "/1.3/server/" + s.Hold.UUID + "/firewall_rule") {
      made.insert("firewall hold");
    }
    // The certificate's path lies below the load balancer's, so both are compared whole. A prefix
    // test here would count a certificate as a second load balancer.
    if (method == "POST" && path == "/1.3/load-balancer") made.insert("load balancer");
    if (method == "POST" && path == "/1.3/load-balancer/certificate-bundles") {
      made.insert("certificate");
    }
  }
  // Equality works in both directions: something planned but not made fails, and so does something
  // made but not planned.
  EXPECT_EQ(made, planned) << plan.Out;
  ASSERT_EQ(binaries, (std::vector<std::string>{"tarn-appview", "tarn-hold"})) << plan.Out;
  EXPECT_TRUE(contains(real.Out, "  uploading tarn-appview → " + s.Appview.PublicIP)) << real.Out;
  EXPECT_TRUE(contains(real.Out, "  uploading tarn-hold → " + s.Hold.PublicIP)) << real.Out;
  // Afterwards the plan has nothing left to do.
  EXPECT_EQ(provision({"--s3-secret", secretKey(), "--dry-run"}).ExitCode, 0);
}

TEST_F(DryRunTest, PricesThatAreNotListedOrCannotBeRead) {
  // A price list without the zone: every line is "price not listed", and a
  // real run announces the same before it creates anything.
  ASSERT_TRUE(world().sim().loadScenarioFile(sim::scenarioPath("no-prices.json")));
  auto r = fresh({"--dry-run"});
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out,
                       "  prices unavailable (read price list: zone fi-hel2 is not listed)\n"
                       "  appview server (1xCPU-2GB)    price not listed\n"))
      << r.Out;
  // With no price read there is no currency to show either, which is why the total is a bare 0.00.
  EXPECT_TRUE(contains(r.Out, "  total                         0.00/month + what is not listed\n"))
      << r.Out;

  // A price list that cannot be read: one line, and the run goes on.
  world().reset();
  ASSERT_TRUE(world().sim().addFault(
      sim::Json{{"method", "GET"}, {"path", "/1.3/price"}, {"status", 403}, {"times", 0}}));
  // The 403 on the price list must not stop the run: it has to exit with 0 and make both servers,
  // with the reason printed in the estimate's place.
  auto real = fresh();
  ASSERT_EQ(real.ExitCode, 0) << real.Out << real.Err;
  EXPECT_TRUE(contains(real.Out,
                       "Server plan: 1xCPU-2GB\n\nEstimated monthly price (672 billed "
                       "hours):\n  prices unavailable (read price list: "))
      << real.Out;
  EXPECT_EQ(world().count("servers"), 2u);
}

TEST_F(DryRunTest, AnUnchangedDeploymentIsAllUnchanged) {
  ASSERT_EQ(fresh().ExitCode, 0);
  // The state file is compared as text, so a dry run that merely rewrote it in another form would
  // fail as well.
  const std::string state = readTextFile(e2eStatePath());
  world().sim().clearRequests();

  auto r = provision({"--s3-secret", secretKey(), "--dry-run"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(readTextFile(e2eStatePath()), state);
  // Two leading spaces select the plan's items and the estimate's lines together; the estimate's
  // share is counted below and added to the unchanged items.
  const auto items = linesStarting(r.Out, "  ");
  const auto unchanged = linesStarting(r.Out, "  = unchanged: ");
  // Every item but the estimate's lines.
  size_t estimate =
      linesStarting(r.Out, "  appview ").size() + linesStarting(r.Out, "  hold ").size() +
      linesStarting(r.Out, "  load balancer ").size() +
      linesStarting(r.Out, "  object storage ").size() + linesStarting(r.Out, "  total ").size();
  // One item that is created, changed, deleted or unknown breaks the sum. With 25 indented lines,
  // 6 of them prices, 19 must be unchanged; if one of those turned into a change, 18 + 6 = 24
  // would no longer match.
  EXPECT_EQ(unchanged.size() + estimate, items.size()) << r.Out;
  // The sum above would also hold for a plan with no items at all, so this asks for a plausible
  // number of them.
  EXPECT_GE(unchanged.size(), 15u) << r.Out;
  for (const std::string& l : std::vector<std::string>{
           "  = unchanged: first-boot script\n", "  = unchanged: appview config keys (",
           "  = unchanged: binaries\n", "  = unchanged: appview: 7 rules\n",
           "  = unchanged: rule set-forwarded-headers (https)\n",
           "  = unchanged: rule route-hold (https)\n",
           "  = unchanged: rule redirect-https (http-redirect)\n",
           "  = unchanged: TLS certificate registry.example.com\n",
           "Plan: 0 to create, 0 to change, 0 to delete,"}) {
    EXPECT_TRUE(contains(r.Out, l)) << l << "\n--- output:\n" << r.Out;
  }
  // The recorded servers' plan prices the deployment.
  EXPECT_TRUE(contains(r.Out, "  appview server (1xCPU-2GB)    13.00 EUR/month\n")) << r.Out;
}

TEST_F(DryRunTest, ATemplateChangeShowsTheKeysAndTheFirstBootDriftARealRunActsOn) {
  ASSERT_EQ(fresh().ExitCode, 0);
  InfraState s = world().state();
  const std::string ip = s.Appview.PublicIP;
  auto& h = world().harness();
  // The server as an older template left it: without the "legal" section,
  // and with another first-boot script.
  dropTopLevelKey(h.serverFile(ip, "/etc/quillon/appview.yaml"), "legal");
  if (HasFatalFailure()) return;
  writeTextFile(h.serverFile(ip, "/var/lib/cloud/instance/scripts/part-001"),
                "#!/bin/bash\necho an older first boot\n");
  // Taken after the two edits above, so that a difference later can only come from the dry run.
  const auto before = serverFiles(ip);
  world().sim().clearRequests();

  auto r = provision({"--s3-secret", secretKey(), "--dry-run"});
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  // The three items are matched as one block. The server itself stays unchanged as a cloud
  // resource while two things on it differ, so drift on a server does not show up as a change of
  // the server.
  EXPECT_TRUE(
      contains(r.Out, "Appview server quillon-appview\n  = unchanged: " + s.Appview.UUID +
                          " (started, plan 1xCPU-2GB)\n  ~ change: first-boot script differs "
                          "from today's (the run asks whether to re-run it)\n  ~ change: "
                          "/etc/quillon/appview.yaml: key legal added\n"))
      << r.Out;
  EXPECT_TRUE(contains(r.Out, "Plan: 0 to create, 2 to change, 0 to delete,")) << r.Out;
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(serverFiles(ip), before) << "a dry run writes nothing on a server";

  // The real run finds the same two and acts on them.
  auto real = provision({"--s3-secret", secretKey()}, "n\n");
  ASSERT_EQ(real.ExitCode, 0) << real.Out << real.Err;
  EXPECT_TRUE(contains(real.Out, "  cloud-init: differs from local\n")) << real.Out;
  EXPECT_TRUE(contains(real.Out, "  config sync: appview updated with new keys\n")) << real.Out;
  EXPECT_EQ(provision({"--s3-secret", secretKey(), "--dry-run"}).ExitCode, 0)
      << "after the real run nothing is left to do";
}

TEST_F(DryRunTest, AnUnreachableServerIsUnknown) {
  ASSERT_EQ(fresh().ExitCode, 0);
  InfraState s = world().state();
  // Only the recorded address changes; the simulator still has the server under its UUID. The API
  // part of the section can therefore still say unchanged, while whatever has to be read on the
  // server itself becomes unknown.
  s.Hold.PublicIP = "127.0.2.1";  // no sshd answers there
  world().seedState(s);
  world().sim().clearRequests();
  auto r = provision({"--s3-secret", secretKey(), "--dry-run"});
  // A plan with unknown items must not end with 0, since that would tell the operator that nothing
  // is left to do.
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  EXPECT_TRUE(contains(r.Out, "Hold server quillon-hold\n  = unchanged: " + s.Hold.UUID)) << r.Out;
  EXPECT_TRUE(contains(r.Out, "  ? unknown: first-boot script: server not reached (")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "  ? unknown: /etc/quillon/hold.yaml: server not reached ("))
      << r.Out;
  EXPECT_TRUE(contains(r.Out, "  ? unknown: binaries: not checked (server not reached)")) << r.Out;
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

TEST_F(DryRunTest, UpdateShowsWhatItBuildsUploadsAndRestarts) {
  ASSERT_EQ(fresh().ExitCode, 0);
  InfraState s = world().state();
  const auto before = serverFiles(s.Hold.PublicIP);
  world().sim().clearRequests();
  auto r = world().run({"update", "hold", "--dry-run"});
  // An update's dry run exits with 2 even right after a provision, because a new build, its upload
  // and the restart are planned each time.
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  for (const std::string& l : std::vector<std::string>{
           "Build\n  + create: tarn-hold built locally\n",
           "Hold server (" + s.Hold.PublicIP + ")\n  = unchanged: hold config keys (",
           "  = unchanged: /etc/systemd/system/quillon-hold.service\n",
           "  ~ change: /opt/quillon/bin/quillon-hold: new build of tarn-hold uploaded",
           "  ~ change: services restarted and their health checked"}) {
    EXPECT_TRUE(contains(r.Out, l)) << l << "\n--- output:\n" << r.Out;
  }
  // Naming one server limits the plan to it, so the other server's section must be missing
  // altogether.
  EXPECT_FALSE(contains(r.Out, "Appview server")) << r.Out;
  EXPECT_EQ(serverFiles(s.Hold.PublicIP), before);
  // This is stricter than writes(): the log was cleared before the run, and not even a read may be
  // in it.
  EXPECT_EQ(world().sim().requests().size(), 0u) << "update talks to no API";

  // In the JSON mode the plan is the one document.
  auto j = world().run({"update", "--dry-run", "-o", "json"});
  EXPECT_EQ(j.ExitCode, 2) << j.Err;
  auto doc = nlohmann::json::parse(j.Out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << j.Out;
  EXPECT_EQ(doc["command"], "update");
  // Reading a field of a non-const document gives null when it is missing too, so this accepts an
  // update plan without a price in either form.
  EXPECT_EQ(doc["price"], nullptr);
}

// A dry run shows the plan the real update then carries out, item for
// item: the real run's document holds the plan it carried out, and its
// lines show each planned build, set-up, replaced unit and upload.
TEST_F(DryRunTest, AnUpdatesDryRunListsExactlyWhatTheUpdateThenDoes) {
  ASSERT_EQ(fresh().ExitCode, 0);
  InfraState s = world().state();
  const std::string hold = s.Hold.PublicIP, av = s.Appview.PublicIP;
  const std::string unit = "/etc/systemd/system/quillon-hold.service";
  const std::string unitFile = world().harness().serverFile(hold, unit);
  // The added line makes the installed unit differ from the wanted one. That brings a replaced
  // unit and a systemd reload into the plan, next to the items an update has anyway.
  writeTextFile(unitFile, readTextFile(unitFile) + "# edited by hand\n");
  // Both logs are emptied so that the daemon-reload looked for at the end must come from the
  // update and not from the provision before it.
  writeTextFile(world().harness().serverFile(av, "/var/lib/harness/systemctl.log"), "");
  writeTextFile(world().harness().serverFile(hold, "/var/lib/harness/systemctl.log"), "");

  auto dry = world().run({"update", "--with-labeler", "--dry-run", "-o", "json"});
  EXPECT_EQ(dry.ExitCode, 2) << dry.Err;
  auto planned = nlohmann::json::parse(dry.Out, nullptr, false);
  ASSERT_FALSE(planned.is_discarded()) << dry.Out;
  EXPECT_FALSE(world().state().LabelerEnabled) << "a dry run switches nothing on";

  auto real = world().run({"update", "--with-labeler", "-o", "json"});
  ASSERT_EQ(real.ExitCode, 0) << real.Err;
  auto done = nlohmann::json::parse(real.Out, nullptr, false);
  ASSERT_FALSE(done.is_discarded()) << real.Out;
  // The two arrays are compared whole, including their order, wording and kind of change. This
  // only works when both runs get the same flags and nothing on the servers changes between them.
  EXPECT_EQ(done["plan"], planned["resources"]) << real.Err;

  // Each kind of planned item against what the run's lines say it did.
  std::vector<std::string> built, uploaded, replaced, setUp;
  bool reload = false;
  for (const auto& section : planned["resources"]) {
    for (const auto& item : section["items"]) {
      const std::string text = item["text"];
      if (text.ends_with(" built locally")) built.push_back(text.substr(0, text.find(' ')));
      if (contains(text, ": new build of ")) uploaded.push_back(text.substr(0, text.find(':')));
      if (contains(text, ": replaced (differs")) replaced.push_back(text.substr(0, text.find(':')));
      if (contains(text, " set up (")) setUp.push_back(text.substr(0, text.find(' ')));
      if (text.starts_with("systemd reloaded")) reload = true;
    }
  }
  EXPECT_EQ(built, (std::vector<std::string>{"tarn-appview", "tarn-hold", "tarn-labeler"}));
  EXPECT_EQ(replaced, std::vector<std::string>{unit});
  EXPECT_EQ(setUp, std::vector<std::string>{"labeler"});
  EXPECT_TRUE(reload);
  // With -o json the progress lines are read from standard error, as standard output carries the
  // document. Equal counts together with a match for each name rule out both a missing build and
  // an extra one.
  EXPECT_EQ(linesStarting(real.Err, "  building ").size(), built.size()) << real.Err;
  for (const auto& b : built) EXPECT_TRUE(contains(real.Err, "  building " + b + "...\n")) << b;
  EXPECT_EQ(linesStarting(real.Err, "  uploading ").size(), uploaded.size()) << real.Err;
  for (const auto& path : uploaded) {
    // An upload's line ends in the target path after a colon. Including that colon and the newline
    // keeps one path from matching as part of a longer one.
    EXPECT_TRUE(contains(real.Err, ":" + path + "\n")) << path << "\n" << real.Err;
  }
  EXPECT_EQ(linesStarting(real.Err, "  service unit: hold updated").size(), 1u) << real.Err;
  EXPECT_EQ(linesStarting(real.Err, "  Setting up labeler on appview...").size(), 1u) << real.Err;
  EXPECT_FALSE(contains(readTextFile(unitFile), "edited by hand"));
  EXPECT_TRUE(
      contains(readTextFile(world().harness().serverFile(hold, "/var/lib/harness/systemctl.log")),
               "daemon-reload\n"));

  // The run left nothing for the next one but the builds, uploads and
  // restarts every update makes.
  auto after = world().run({"update", "--dry-run", "-o", "json"});
  auto again = nlohmann::json::parse(after.Out, nullptr, false);
  ASSERT_FALSE(again.is_discarded()) << after.Out;
  for (const auto& section : again["resources"]) {
    for (const auto& item : section["items"]) {
      const std::string text = item["text"];
      // These are the items that each update plans anew. Whatever else is found, such as a unit
      // still to be replaced or a labeler still to be set up, is reported one by one, as
      // ADD_FAILURE does not end the test.
      if (item["change"] == "unchanged" || text.ends_with(" built locally") ||
          contains(text, ": new build of ") || text.starts_with("services restarted")) {
        continue;
      }
      ADD_FAILURE() << "left to do: " << item.dump();
    }
  }
}

// What a teardown plan (-o json) says the run does to each resource, by the
// kind and identity its items give: the API deletions as "<kind> <uuid>" (a
// bucket or user by its name, within the one object storage), the records
// dropped without a deletion, and the addresses whose known-hosts entries go.
struct TeardownPlan {
  std::set<std::string> Deletes, Dropped, HostKeys;
  // "<kind> <name> <uuid>" of every resource the run's document should list
  // as deleted: the API's, deleted or only dropped.
  std::set<std::string> Documented;
  // Counts the servers whose item says they are stopped before deletion, and is compared with the
  // number of stop requests the real run sends.
  int StopsFirst = 0;
  bool StateFileDeleted = false;
};

TeardownPlan readTeardownPlan(const nlohmann::json& doc) {
  TeardownPlan p;
  // deletesSent() sees only paths, and in these a bucket or user appears by name where the other
  // kinds appear by UUID. Both sides have to write an entry alike, or the sets can never be equal.
  const std::set<std::string> byName = {"bucket", "user"};
  // Only these kinds are expected in the real run's "deleted" list. Buckets and users are deleted
  // by requests too, but are left out of that comparison.
  const std::set<std::string> documented = {"load_balancer", "server", "tls_certificate", "network",
                                            "object_storage"};
  for (const auto& section : doc["resources"]) {
    for (const auto& item : section["items"]) {
      if (!item.contains("kind")) continue;
      const std::string change = item["change"], kind = item["kind"];
      // name and uuid may be null, and converting null to a string would throw, hence the check.
      // The item is const, where operator[] requires the key to exist, so an item with a kind must
      // also carry change, name, uuid and text.
      const std::string name = item["name"].is_string() ? item["name"].get<std::string>() : "";
      const std::string uuid = item["uuid"].is_string() ? item["uuid"].get<std::string>() : "";
      const std::string text = item["text"];
      if (kind == "known_hosts") {
        if (change == "delete") p.HostKeys.insert(name);
      } else if (kind == "state_file") {
        // Any change other than "delete" means that the state file stays.
        p.StateFileDeleted = change == "delete";
      } else if (change == "delete") {
        p.Deletes.insert(kind + " " + (byName.count(kind) ? name : uuid));
      } else if (change == "change") {
        // "change" stands for a resource that is already gone, where only its record is dropped.
        // It goes to Dropped and not to Deletes, so that no DELETE is expected for it.
        p.Dropped.insert(kind + " " + uuid);
      }
      if (documented.count(kind) && (change == "delete" || change == "change")) {
        p.Documented.insert(kind + " " + name + " " + uuid);
      }
      if (kind == "server" && text.find(", stopped first") != std::string::npos) ++p.StopsFirst;
    }
  }
  return p;
}

// The DELETEs the simulator was sent, in the plan's form.
std::set<std::string> deletesSent(const std::vector<sim::Json>& requests) {
  // A set counts a DELETE that was sent twice for the same resource once, which suits a comparison
  // with a plan that names each resource once.
  std::set<std::string> out;
  for (const auto& r : requests) {
    std::string path = r.value("path", "");
    // Without a '?' find() gives npos and substr() keeps the whole path.
    path = path.substr(0, path.find('?'));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto under = [&](const std::string& prefix, std::string* rest) {
      if (path.rfind(prefix, 0) != 0) return false;
      *rest = path.substr(prefix.size());
      return true;
    };
    std::string rest;
    // The certificate prefix has to be tried before the load balancer's, which it begins with. In
    // the other order a certificate would come out as "load_balancer certificate-bundles/<uuid>".
    if (under("/1.3/load-balancer/certificate-bundles/", &rest)) {
      out.insert("tls_certificate " + rest);
    } else if (under("/1.3/load-balancer/", &rest)) {
      // The rest of the path is kept whole. A DELETE for something below the load balancer would
      // give an entry with further slashes, which matches no planned resource and so fails the
      // test.
      out.insert("load_balancer " + rest);
    } else if (under("/1.3/server/", &rest)) {
      out.insert("server " + rest);
    } else if (under("/1.3/network/", &rest)) {
      out.insert("network " + rest);
    } else if (under("/1.3/object-storage-2/", &rest)) {
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        out.insert("object_storage " + rest);
      } else {
        // For "<uuid>/buckets/photos" part is "buckets/photos", which gives "bucket photos".
        // Whatever is not under buckets is taken as a user, with all that follows the first slash
        // kept as its name.
        const std::string part = rest.substr(slash + 1);  // "buckets/<name>", "users/<name>"
        const size_t sep = part.find('/');
        const std::string kind = part.substr(0, sep) == "buckets" ? "bucket" : "user";
        out.insert(kind + " " + part.substr(sep + 1));
      }
    } else {
      // An unknown path is recorded and not skipped, so that a deletion no plan entry can stand
      // for makes the comparison fail.
      out.insert("unexpected " + path);
    }
  }
  return out;
}

// The plan of `teardown --dry-run -o json` is what the teardown that follows
// does: the DELETEs the simulator gets, the stops, what its document lists as
// deleted, the known-hosts entries it removes and the state file's fate. For
// a whole deployment, and for one that changed outside the tool.
TEST_F(DryRunTest, TeardownListsExactlyWhatTeardownThenDeletes) {
  enum class Outside { Nothing, HoldDeletedAppviewStopped };
  struct Case {
    const char* Name;
    std::vector<std::string> Flags;
    Outside Changed;  // what changed outside the tool
  };
  const Case cases[] = {
      {"whole deployment, storage kept", {}, Outside::Nothing},
      {"whole deployment, --delete-storage", {"--delete-storage"}, Outside::Nothing},
      {"hold deleted and appview stopped outside the tool, --delete-storage",
       {"--delete-storage"},
       Outside::HoldDeletedAppviewStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case tears its deployment down, so the next one starts from an empty world and
    // provisions again.
    world().reset();
    ASSERT_EQ(fresh().ExitCode, 0);
    InfraState s = world().state();
    // The cases know a single flag, --delete-storage, so having any flag at all means that the
    // storage goes. A case with another flag would need a real test here.
    const bool deleteStorage = !c.Flags.empty();
    if (c.Changed == Outside::HoldDeletedAppviewStopped) {
      ::setenv("UPCLOUD_DEBUG_API_BASE_URL", world().sim().baseURL().c_str(), 1);
      auto svc = cloud::newService("test-token");
      ASSERT_TRUE(svc);
      auto ctx = cloud::Context::withTimeout(std::chrono::seconds(30));
      for (const auto& id : {s.Appview.UUID, s.Hold.UUID}) {
        // Both servers are stopped and waited for, and then only hold is deleted. That leaves the
        // two situations the case is about: one server gone, and one that is there but needs no
        // stop.
        ASSERT_TRUE(svc->stopServer(ctx, id, cloud::StopServerRequest{"hard", 0}));
        ASSERT_TRUE(svc->waitForServerState(ctx, id, "stopped", std::chrono::milliseconds(1)));
      }
      ASSERT_TRUE(svc->deleteServerAndStorages(ctx, s.Hold.UUID));
    }
    const std::string knownHosts = e2eSourceDir() + "/known_hosts";
    // Cleared after the changes made above, because their stop and delete requests would otherwise
    // count as the tool's own.
    world().sim().clearRequests();

    std::vector<std::string> args = {"teardown", "--dry-run", "-o", "json"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    auto dry = world().run(args);
    EXPECT_EQ(dry.ExitCode, 2) << dry.Out << dry.Err;
    EXPECT_EQ(writes(), std::vector<std::string>{});
    EXPECT_TRUE(world().hasState());
    EXPECT_FALSE(contains(dry.Err, "Type 'yes'")) << "a dry run asks nothing";
    auto doc = nlohmann::json::parse(dry.Out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << dry.Out;
    EXPECT_EQ(doc["command"], "teardown");
    const TeardownPlan plan = readTeardownPlan(doc);

    // What the plan names, whatever the run then does.
    EXPECT_TRUE(plan.Deletes.count("load_balancer " + s.LB.UUID)) << dry.Out;
    EXPECT_TRUE(plan.Deletes.count("server " + s.Appview.UUID)) << dry.Out;
    EXPECT_TRUE(plan.Deletes.count("network " + s.Network.UUID)) << dry.Out;
    EXPECT_EQ(plan.Deletes.count("object_storage " + s.ObjectStorage.UUID), deleteStorage ? 1u : 0u)
        << dry.Out;
    EXPECT_EQ(plan.StateFileDeleted, deleteStorage);
    // The addresses come from the record, so hold's entry is planned for removal even when hold
    // itself no longer exists.
    EXPECT_EQ(plan.HostKeys, (std::set<std::string>{s.Appview.PublicIP, s.Hold.PublicIP}));
    for (const auto& ip : plan.HostKeys) {
      EXPECT_TRUE(contains(readTextFile(knownHosts), ip + " ")) << "provision reached " << ip;
    }
    if (c.Changed == Outside::HoldDeletedAppviewStopped) {
      EXPECT_EQ(plan.Dropped, std::set<std::string>{"server " + s.Hold.UUID}) << dry.Out;
      // Nothing has to be stopped here: appview is stopped already and hold is gone. In the other
      // cases both servers are running, which makes 2.
      EXPECT_EQ(plan.StopsFirst, 0) << dry.Out;
    } else {
      EXPECT_TRUE(plan.Deletes.count("server " + s.Hold.UUID)) << dry.Out;
      EXPECT_EQ(plan.StopsFirst, 2) << dry.Out;
    }
    if (deleteStorage) {
      EXPECT_TRUE(plan.Deletes.count("bucket " + s.ObjectStorage.Bucket)) << dry.Out;
      EXPECT_TRUE(contains(dry.Out, "with its access key " + s.ObjectStorage.AccessKeyID))
          << dry.Out;
    }

    // --yes takes the place of the typed confirmation. The other flags must be those of the dry
    // run, or the two would not describe the same teardown.
    args = {"teardown", "--yes", "-o", "json"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    auto real = world().run(args);
    ASSERT_EQ(real.ExitCode, 0) << real.Out << real.Err;
    // In the case with hold deleted outside the tool, this also shows that no DELETE is sent for
    // it, since the plan has it under Dropped only.
    EXPECT_EQ(deletesSent(world().requests("DELETE", "*")), plan.Deletes) << dry.Out;
    EXPECT_EQ(world().requests("POST", "/server/*/stop").size(),
              static_cast<size_t>(plan.StopsFirst));
    auto done = nlohmann::json::parse(real.Out, nullptr, false);
    ASSERT_FALSE(done.is_discarded()) << real.Out;
    std::set<std::string> documented;
    for (const auto& d : done["deleted"]) {
      documented.insert(d.value("kind", "") + " " + d.value("name", "") + " " +
                        d.value("uuid", ""));
    }
    EXPECT_EQ(documented, plan.Documented) << real.Out << "\n--- plan:\n" << dry.Out;
    for (const auto& ip : plan.HostKeys) {
      EXPECT_FALSE(contains(readTextFile(knownHosts), ip + " ")) << ip << " is forgotten";
    }
    EXPECT_EQ(world().hasState(), !plan.StateFileDeleted);
  }
}

// The key of the real run's document that holds the plan it carried out.
constexpr const char* kCarriedOutPlan = "planned";

// A re-run on a deployment nothing changed does nothing: no request that
// writes, no file written on either server.
TEST_F(DryRunTest, AnUnchangedReRunSendsNoWriteAndWritesNoServerFile) {
  ASSERT_EQ(fresh().ExitCode, 0);
  const InfraState s = world().state();
  const auto appview = serverFiles(s.Appview.PublicIP);
  const auto hold = serverFiles(s.Hold.PublicIP);
  // Two empty snapshots would be equal as well, so the comparisons at the end prove something only
  // if files were found here.
  ASSERT_FALSE(appview.empty());
  ASSERT_FALSE(hold.empty());
  world().sim().clearRequests();

  auto r = provision({"--s3-secret", secretKey()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(writes(), std::vector<std::string>{}) << r.Out;
  EXPECT_EQ(serverFiles(s.Appview.PublicIP), appview) << "nothing written on appview";
  EXPECT_EQ(serverFiles(s.Hold.PublicIP), hold) << "nothing written on hold";
}

// A deployment changed outside the tool in several ways at once: hold's
// firewall cut down, one load-balancer rule routing elsewhere, another
// renamed (so the wanted one is missing), and the appview configuration
// without a section. The dry run lists those four and nothing else; the real
// run carries out exactly those (the API writes each implies and no other,
// the one file on appview), its document holds the same plan, and nothing is
// left to do afterwards.
TEST_F(DryRunTest, ADeploymentChangedOutsideTheToolGetsExactlyWhatItsPlanLists) {
  ASSERT_EQ(fresh().ExitCode, 0);
  const InfraState s = world().state();
  const std::string av = s.Appview.PublicIP, hold = s.Hold.PublicIP;
  const std::string config = "/etc/quillon/appview.yaml";
  const std::string configFile = world().harness().serverFile(av, config);
  // Kept from before the section is dropped, to compare the repaired file with at the end.
  const std::string original = readTextFile(configFile);

  // Three rules in place of the seven wanted, which is where the plan's "3 rules replaced by the 7
  // wanted" comes from.
  const sim::Json cutDown = sim::Json::parse(R"({"firewall_rules": {"firewall_rule": [
    {"direction": "in", "action": "accept", "family": "IPv4", "protocol": "tcp",
     "destination_port_start": "22", "destination_port_end": "22", "comment": "Allow SSH"},
    {"direction": "in", "action": "accept", "family": "IPv4", "source_address_start": "10.0.1.0",
     "source_address_end": "10.0.1.255", "comment": "Allow private network"},
    {"direction": "in", "action": "drop", "comment": "Drop all other inbound"}]}})");
  ASSERT_TRUE(world().changeOutside("PUT", "/server/" + s.Hold.UUID + "/firewall_rule", cutDown));
  // The rules as the load balancer holds them, by frontend and name.
  const sim::Json resources = world().sim().resources();
  std::map<std::string, sim::Json> held;
  for (const auto& fe : resources["load_balancers"][0]["frontends"]) {
    for (const auto& rule : fe["rules"]) {
      // Only these five fields are copied, as the entry serves as the body of a PUT further down.
      // The key joins frontend and rule, as in "https/route-hold", because a rule is addressed by
      // both.
      held[fe.value("name", "") + "/" + rule.value("name", "")] =
          sim::Json{{"name", rule["name"]},
                    {"priority", rule["priority"]},
                    {"matching_condition", rule["matching_condition"]},
                    {"matchers", rule["matchers"]},
                    {"actions", rule["actions"]}};
    }
  }
  // Checked before the entries are used, since operator[] on the map would quietly add an empty
  // one for a missing key.
  ASSERT_TRUE(held.count("https/route-hold") && held.count("http-redirect/redirect-https"))
      << resources["load_balancers"].dump(1);
  const std::string rules = "/load-balancer/" + s.LB.UUID + "/frontends/";
  sim::Json elsewhere = held["https/route-hold"];
  ASSERT_EQ(elsewhere["matchers"][0]["type"], "host") << elsewhere.dump();
  // The rule keeps its name but matches another host, so the plan must find it by name, see that
  // it differs and replace it.
  elsewhere["matchers"][0]["match_host"]["value"] = "old-hold.example.com";
  ASSERT_TRUE(world().changeOutside("PUT", rules + "https/rules/route-hold", elsewhere));
  sim::Json renamed = held["http-redirect/redirect-https"];
  // After the renaming no rule has the wanted name, so the plan has to create one. The renamed
  // rule is not planned for deletion: the list expected below has no such item.
  renamed["name"] = "redirect-https-old";
  ASSERT_TRUE(world().changeOutside("PUT", rules + "http-redirect/rules/redirect-https", renamed));
  dropTopLevelKey(configFile, "legal");
  if (HasFatalFailure()) return;
  // The snapshots come after the outside changes and before both runs, so they serve the dry run's
  // check as well as the list of files the real run writes.
  const auto appviewBefore = serverFiles(av);
  const auto holdBefore = serverFiles(hold);
  world().sim().clearRequests();

  auto dry = provision({"--s3-secret", secretKey(), "--dry-run", "-o", "json"});
  EXPECT_EQ(dry.ExitCode, 2) << dry.Out << dry.Err;
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(serverFiles(av), appviewBefore) << "a dry run writes nothing on a server";
  EXPECT_EQ(serverFiles(hold), holdBefore) << "a dry run writes nothing on a server";
  const auto planned = nlohmann::json::parse(dry.Out, nullptr, false);
  ASSERT_FALSE(planned.is_discarded()) << dry.Out;
  ASSERT_TRUE(planned["resources"].is_array()) << dry.Out;

  // Every item that is not unchanged, and the writes it implies: an API
  // request ("METHOD path") or a file on a server ("ip:path").
  std::multiset<std::string> toDo, implied;
  std::set<std::string> unchanged;
  // The log's paths carry the "/1.3" prefix, which the paths given to changeOutside() above do
  // not, hence a second base path for the same frontends.
  const std::string lb = "/1.3/load-balancer/" + s.LB.UUID + "/frontends/";
  for (const auto& section : planned["resources"]) {
    const std::string heading = section.value("heading", "");
    for (const auto& item : section["items"]) {
      const std::string change = item.value("change", ""), text = item.value("text", "");
      if (change == "unchanged") {
        unchanged.insert(heading + ": " + text);
        continue;
      }
      toDo.insert(heading + ": " + change + ": " + text);
      if (heading == "Firewall rules" && change == "change") {
        // "hold: 3 rules replaced by the 7 wanted" gives "hold", which selects the server whose
        // rules are to be sent.
        const std::string host = text.substr(0, text.find(':'));
        const std::string& uuid = host == "hold" ? s.Hold.UUID : s.Appview.UUID;
        implied.insert("PUT /1.3/server/" + uuid + "/firewall_rule");
      } else if (text.rfind("rule ", 0) == 0 && contains(text, " (")) {
        // In "rule route-hold (https) replaced" open is 15 and close is 22: the name is the 15 - 5
        // = 10 characters after "rule ", and the frontend the 22 - 15 - 2 = 5 characters between
        // the brackets.
        const size_t open = text.find(" ("), close = text.find(')', open);
        const std::string name = text.substr(5, open - 5);
        const std::string frontend = text.substr(open + 2, close - open - 2);
        // A missing rule is posted to the frontend's collection, while a differing one is put at
        // its own path, so only the second form names the rule.
        implied.insert(change == "create" ? "POST " + lb + frontend + "/rules"
                                          : "PUT " + lb + frontend + "/rules/" + name);
      } else if (contains(text, ": key ") && text.ends_with(" added")) {
        // The item names the file and the section's heading tells which server it is on, giving an
        // entry such as "<ip>:/etc/quillon/appview.yaml".
        implied.insert((heading.rfind("Hold ", 0) == 0 ? hold : av) + ":" +
                       text.substr(0, text.find(':')));
      } else {
        // An item of a form not known here becomes an entry that no write can equal, so the
        // comparison with done fails and shows its text.
        implied.insert("not carried out by this test's reading: " + text);
      }
    }
  }
  EXPECT_EQ(toDo, (std::multiset<std::string>{
                      "Appview server quillon-appview: change: " + config + ": key legal added",
                      "Firewall rules: change: hold: 3 rules replaced by the 7 wanted",
                      "Load balancer quillon-lb: change: rule route-hold (https) replaced",
                      "Load balancer quillon-lb: create: rule redirect-https (http-redirect)",
                  }))
      << dry.Out;
  // The neighbours of the changed things must be listed as unchanged, which shows that the plan
  // looked at them and did not just leave them out.
  for (const char* same : {"Firewall rules: appview: 7 rules",
                           "Load balancer quillon-lb: rule set-forwarded-headers (https)",
                           "Load balancer quillon-lb: TLS certificate registry.example.com",
                           "Hold server quillon-hold: hold config keys (/etc/quillon/hold.yaml)",
                           "Appview server quillon-appview: first-boot script"}) {
    EXPECT_TRUE(unchanged.count(same)) << same << "\n--- plan:\n" << dry.Out;
  }

  // The real run, its questions answered alike.
  world().sim().clearRequests();
  auto real = provision({"--s3-secret", secretKey(), "-o", "json"}, "n\n");
  ASSERT_EQ(real.ExitCode, 0) << real.Out << real.Err;
  std::multiset<std::string> done;
  for (const auto& r : world().sim().requests()) {
    if (r.value("method", "") == "GET") continue;
    std::string path = r.value("path", "");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    done.insert(r.value("method", "") + " " + path);
  }
  // Adds the files that differ from the snapshot to done: new or changed ones as "ip:path",
  // vanished ones marked as removed, which no planned item implies. A file rewritten with the same
  // content does not count.
  auto filesWritten = [&](const std::string& ip, const std::map<std::string, std::string>& before) {
    const auto now = serverFiles(ip);
    for (const auto& [path, content] : now) {
      auto was = before.find(path);
      if (was == before.end() || was->second != content) done.insert(ip + ":" + path);
    }
    for (const auto& [path, content] : before) {
      if (!now.count(path)) done.insert(ip + ":" + path + " (removed)");
    }
  };
  filesWritten(av, appviewBefore);
  filesWritten(hold, holdBefore);
  // Four entries are expected on both sides: hold's firewall PUT, the PUT of route-hold, the POST
  // for the missing redirect rule, and appview's configuration file.
  EXPECT_EQ(done, implied) << real.Err << "\n--- plan:\n" << dry.Out;
  auto doc = nlohmann::json::parse(real.Out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << real.Out;
  // Provision keeps the carried-out plan under another key than update, whose document has it
  // under "plan".
  EXPECT_EQ(doc[kCarriedOutPlan], planned["resources"]) << real.Out;
  // The section is back, as the template has it.
  auto was = parseYAML(original);
  auto now = parseYAML(readTextFile(configFile));
  ASSERT_TRUE(was && now);
  // The files are compared by their keys and not as text, because dropping the section already
  // passed this one through the YAML emitter.
  EXPECT_EQ(addedKeyPaths(*unwrapDocNode(*was), *unwrapDocNode(*now)), std::vector<std::string>{})
      << readTextFile(configFile);

  auto after = provision({"--s3-secret", secretKey(), "--dry-run"});
  EXPECT_EQ(after.ExitCode, 0) << "nothing is left to do\n" << after.Out;
  EXPECT_TRUE(contains(after.Out, "Plan: 0 to create, 0 to change, 0 to delete,")) << after.Out;
}

// A lost state file: the dry run stops where the run stops (the account
// holds the deployment's resources, so it lists them), and with --recover it
// plans the recovery and the re-run on the record rebuilt in memory, asking
// nothing and writing nothing (no state file, no request that writes).
TEST_F(DryRunTest, ALostStateFileIsPlannedAsTheRunWouldRecoverIt) {
  ASSERT_EQ(fresh().ExitCode, 0);
  const InfraState before = world().state();
  // Only the local record is lost; the simulator keeps all the resources, which is what makes a
  // recovery possible.
  std::filesystem::remove(e2eStatePath());
  world().sim().clearRequests();

  auto stopped = provision({"--dry-run"});
  // Exit code 1 sets this stop apart from a plan with changes, which would be 2. The message has
  // to name the flag that leads on from here.
  EXPECT_EQ(stopped.ExitCode, 1) << stopped.Out << stopped.Err;
  EXPECT_TRUE(contains(stopped.Err, "Run `upcloud provision --recover <id>`")) << stopped.Err;

  const std::string heading = "State file " + e2eStatePath() +
                              "\n  ~ change: rebuilt from the resources of deployment " +
                              before.DeploymentID;
  // Bare --recover makes the real run ask first, and the plan says so. With --yes or the
  // deployment's id the note must be missing, which the newline directly after the heading text
  // checks.
  for (const auto& [flags, shown] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--recover"}, heading + " (the run asks first; --yes does not)\n"},
           {{"--recover", "--yes"}, heading + "\n"},
           {{"--recover", before.DeploymentID}, heading + "\n"}}) {
    std::vector<std::string> args = {"--s3-secret", secretKey(), "--dry-run"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = provision(args);
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
    EXPECT_TRUE(contains(r.Out, shown)) << r.Out;
    EXPECT_FALSE(contains(r.Out, "Recover deployment")) << "a dry run asks nothing";
    // The UUIDs are those of the lost state, so finding them as unchanged shows that the record
    // was rebuilt with the right resources.
    EXPECT_TRUE(contains(r.Out, "Hold server quillon-hold\n  = unchanged: " + before.Hold.UUID))
        << r.Out;
    EXPECT_TRUE(contains(r.Out, "Load balancer quillon-lb\n  = unchanged: " + before.LB.UUID))
        << r.Out;
    EXPECT_EQ(writes(), std::vector<std::string>{});
    // Checked in each round, as a state file left by one form of the flags would mean that the
    // next no longer starts from a lost one.
    EXPECT_FALSE(std::filesystem::exists(e2eStatePath()));
  }
}

}  // namespace

}  // namespace upcloud::test
