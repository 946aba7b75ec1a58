// The API client against the simulator over real HTTP: authentication, base
// URL, decoding and encoding of every operation, error bodies, deadlines and
// the server-state wait.
#include "cloud/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "cloud/http.h"
#include "core/version.h"
#include "sim_env.h"
#include "support/tool.h"

namespace upcloud::cloud {
namespace {

using sim::Json;
using test::SimEnv;
using namespace std::chrono_literals;

// Sets the address range and leaves the other fields at their defaults, for tests in which the
// DHCP and DNS settings of the network play no part.
IPNetwork v4(const std::string& cidr) {
  IPNetwork n;
  n.Address = cidr;
  return n;
}

// Each test starts with SimEnv::prepare(), and several lean on that: they read the request log or
// count its entries without clearing it first. The simulator is reached through a static accessor,
// so a fault or setting added by one test must not be expected to survive into the next.
class Api : public ::testing::Test {
 protected:
  void SetUp() override { SimEnv::prepare(); }
  sim::Simulator& sim() { return SimEnv::sim(); }
  // Returns a copy of the newest log entry, so it has to be read before the next call to the API.
  // At least one request must have been logged, since back() on an empty array is undefined.
  Json lastRequest() { return sim().requests().back(); }
  // gtest builds a new fixture for each test, so the 30 seconds start with the test and are shared
  // by the calls that pass ctx.
  Context ctx = Context::withTimeout(30s);
};

// ---- Construction ----

struct AuthCase {
  // The rows below fill this struct by position, so a field added or moved here shifts the meaning
  // of each row.
  const char* Name;
  // Token is what --token would carry. An empty Env field means that the variable is unset for the
  // row, not that it is set to an empty value.
  std::string Token, EnvToken, EnvUser, EnvPassword;
  // upctl's configuration file in $XDG_CONFIG_HOME; none when empty.
  std::string UpctlFile;
  // none: the client works against the simulator, with credentials from
  // where this says.
  std::optional<std::string> Error;
  // Compared only when the service is created. The default lets the failing rows end at Error.
  std::string From = "";
};

// Each source in turn, and every error naming what was tried, in order, with
// a hint that fits it. Every case runs with an XDG_CONFIG_HOME of its own, so
// the machine's own upctl file never takes part.
TEST_F(Api, NewServiceFindsCredentialsInOrderAndSaysWhereItLooked) {
  test::TempDir config;
  const std::string file = config.path() + "/upctl.yaml";
  // The two endings show how far the search went. A conflict or a half-filled login in the
  // environment stops it there, so that message doesn't mention the file, even in the row where a
  // file exists.
  const std::string envTried = " (tried, in order: --token, the environment)\n\n";
  // The closing parenthesis is left to the rows, because the row without a file first adds "(no
  // such file)" inside it.
  const std::string allTried =
      " (tried, in order: --token, UPCLOUD_TOKEN, UPCLOUD_USERNAME and UPCLOUD_PASSWORD, " + file;
  const std::string nothingHint =
      "Pass --token, set UPCLOUD_TOKEN (or UPCLOUD_USERNAME and UPCLOUD_PASSWORD), or write "
      "\"token: <your API token>\" into " +
      file;
  // "test-token" is the token the simulator accepts, so a row that picked "other" or "nope" would
  // fail at getZones. In the second row the environment holds both a token and a login, which is
  // an error by itself; the flag is taken first and that conflict is never reported.
  const std::vector<AuthCase> cases = {
      {"flag token", "test-token", "", "", "", "", std::nullopt, "the API token from --token"},
      {"flag token wins over environment and file", "test-token", "other", "u", "p",
       "token: nope\n", std::nullopt, "the API token from --token"},
      {"environment token", "", "test-token", "", "", "", std::nullopt,
       "the API token from UPCLOUD_TOKEN"},
      {"environment token wins over the file", "", "test-token", "", "", "token: nope\n",
       std::nullopt, "the API token from UPCLOUD_TOKEN"},
      {"token from upctl's file", "", "", "", "", "# upctl\ntoken: \"test-token\"\n", std::nullopt,
       "the API token from " + file},
      {"token and user", "", "test-token", "u", "", "",
       "create UpCloud client: only one authentication method (token or basic auth) can be "
       "provided: UPCLOUD_TOKEN and UPCLOUD_USERNAME are both set" +
           envTried + "Unset UPCLOUD_TOKEN, or unset UPCLOUD_USERNAME and UPCLOUD_PASSWORD"},
      {"token and password", "", "test-token", "", "p", "",
       "create UpCloud client: only one authentication method (token or basic auth) can be "
       "provided: UPCLOUD_TOKEN and UPCLOUD_PASSWORD are both set" +
           envTried + "Unset UPCLOUD_TOKEN, or unset UPCLOUD_USERNAME and UPCLOUD_PASSWORD"},
      {"user without password", "", "", "u", "", "token: never-read\n",
       "create UpCloud client: UPCLOUD_USERNAME is set but UPCLOUD_PASSWORD is not" + envTried +
           "Set UPCLOUD_PASSWORD as well, or use an API token instead: --token or UPCLOUD_TOKEN"},
      {"password without user", "", "", "", "p", "",
       "create UpCloud client: UPCLOUD_PASSWORD is set but UPCLOUD_USERNAME is not" + envTried +
           "Set UPCLOUD_USERNAME as well, or use an API token instead: --token or UPCLOUD_TOKEN"},
      {"nothing anywhere", "", "", "", "", "",
       "create UpCloud client: no UpCloud credentials found" + allTried + " (no such file))\n\n" +
           nothingHint},
      {"a file without credentials", "", "", "", "", "output: human\n",
       "create UpCloud client: no UpCloud credentials found: " + file +
           " has no token, username or password" + allTried + ")\n\n" + nothingHint},
      {"a file with a token and a login", "", "", "", "", "token: t\nusername: u\n",
       "create UpCloud client: only one authentication method (token or basic auth) can be "
       "provided: " +
           file + " has a token and a username" + allTried +
           ")\n\nKeep either token or username and password in " + file},
      {"a file with half a login", "", "", "", "", "username: u\n",
       "create UpCloud client: " + file + " has a username but no password" + allTried +
           ")\n\nAdd \"password: ...\" to " + file +
           ", or use an API token instead: --token or UPCLOUD_TOKEN"},
      {"a file that is not YAML", "", "", "", "", "token: [unclosed\n", "read-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The row before has changed the credential variables, so the environment is prepared again
    // before this row's own values go in.
    SimEnv::prepare();
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::unlink(file.c_str());
    // The file of the previous row has just been removed. With no text given, nothing is written,
    // which is how the row "nothing anywhere" comes to report that there is no such file.
    if (!c.UpctlFile.empty()) test::writeTextFile(file, c.UpctlFile);
    // Unsets the variable for an empty value, so that a row tests an absent variable and not an
    // empty one.
    auto set = [](const char* k, const std::string& v) {
      if (v.empty()) {
        ::unsetenv(k);
      } else {
        ::setenv(k, v.c_str(), 1);
      }
    };
    set("UPCLOUD_TOKEN", c.EnvToken);
    set("UPCLOUD_USERNAME", c.EnvUser);
    set("UPCLOUD_PASSWORD", c.EnvPassword);
    // The environment and the file are read in this call, so everything the row sets up has to be
    // in place before it.
    auto svc = newService(c.Token);
    // "read-error" is a marker and not the expected text. The middle of that message comes from
    // reading the YAML, so only its start and its ending are compared.
    if (c.Error == std::optional<std::string>("read-error")) {
      ASSERT_FALSE(svc);
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with"; otherwise it gives npos. The same check is used further down.
      EXPECT_EQ(svc.error().message().rfind("create UpCloud client: read " + file + ": ", 0), 0u)
          << svc.error().message();
      EXPECT_NE(svc.error().message().find(allTried + ")\n\nFix the file, or pass --token"),
                std::string::npos)
          << svc.error().message();
      continue;
    }
    if (c.Error) {
      ASSERT_FALSE(svc);
      EXPECT_EQ(svc.error().message(), *c.Error);
      continue;
    }
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_EQ(svc->credentialsDescription(), c.From);
    // The description alone would only show which source was named. A real request shows that the
    // credentials found there are the ones being sent.
    auto zones = svc->getZones(ctx);
    EXPECT_TRUE(zones) << zones.error().message();
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

// upctl's username and password keys, sent as basic authentication; the
// file's location follows XDG_CONFIG_HOME, else HOME.
TEST_F(Api, UpctlFileLoginAndItsLocation) {
  // This test needs a server that accepts a username and password, so it starts its own and points
  // the base URL variable at it. The variable has to be set before newService, which reads it.
  sim::Simulator basic(sim::Credentials{"", "alice", "s3cret-pass"});
  ASSERT_TRUE(basic.start());
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", basic.baseURL().c_str(), 1);
  ::unsetenv("UPCLOUD_TOKEN");
  ::unsetenv("UPCLOUD_USERNAME");
  ::unsetenv("UPCLOUD_PASSWORD");
  test::TempDir home;
  const char* oldHome = std::getenv("HOME");
  // The text is copied because the setenv calls below may invalidate the pointer from getenv. It
  // is put back at the end, since HOME belongs to the whole test process.
  const std::string savedHome = oldHome == nullptr ? "" : oldHome;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // Without XDG_CONFIG_HOME the path is built from HOME and ".config". The function only forms the
  // path: the file does not exist yet at this point.
  EXPECT_EQ(upctlConfigPath(), home.path() + "/.config/upctl.yaml");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: not used
  EXPECT_EQ(upctlConfigPath(), home.path() + "/.config/upctl.yaml");
  ::unsetenv("XDG_CONFIG_HOME");

  // The temporary home starts without a .config directory, and writing the file needs one.
  std::filesystem::create_directories(home.path() + "/.config");
  // One value is bare and the other in single quotes, so both YAML spellings have to yield the
  // plain text for the login to be accepted.
  test::writeTextFile(home.path() + "/.config/upctl.yaml",
                      "username: alice\npassword: 's3cret-pass'\n");
  auto svc = newService("");
  ASSERT_TRUE(svc) << svc.error().message();
  // Shows that the login came from the file; the same login from the environment would
  // authenticate just as well and hide a mix-up.
  EXPECT_EQ(svc->credentialSource(), CredentialSource::FilePassword);
  EXPECT_TRUE(svc->getZones(ctx));
  ::setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(Api, BasicAuthenticationAndAWrongTokenWithoutLeakingIt) {
  // A server that knows a username and password is used for the first half. The second half goes
  // back to the shared simulator to try a token.
  sim::Simulator basic(sim::Credentials{"", "alice", "s3cret-pass"});
  ASSERT_TRUE(basic.start());
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", basic.baseURL().c_str(), 1);
  {
    ::setenv("UPCLOUD_USERNAME", "alice", 1);
    ::setenv("UPCLOUD_PASSWORD", "s3cret-pass", 1);
    auto svc = newService("");
    ASSERT_TRUE(svc);
    EXPECT_TRUE(svc->getZones(ctx));

    ::setenv("UPCLOUD_PASSWORD", "wrong-pass", 1);
    auto wrong = newService("");
    // Creating the service succeeds even with a wrong password. Credentials are tried only when
    // the first request goes out, so the rejection shows up in getZones.
    ASSERT_TRUE(wrong);
    auto zones = wrong->getZones(ctx);
    ASSERT_FALSE(zones);
    // The client puts the source of the credentials in front of the API's own code, text and
    // status, so the user learns which variables to correct.
    EXPECT_EQ(zones.error().message(),
              "UpCloud rejected the username and password from UPCLOUD_USERNAME and "
              "UPCLOUD_PASSWORD: AUTHENTICATION_FAILED: Authentication failed using the given "
              "username and password. (401)");
  }
  ::unsetenv("UPCLOUD_USERNAME");
  ::unsetenv("UPCLOUD_PASSWORD");
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", sim().baseURL().c_str(), 1);
  // The token is passed as --token would pass it, and the base URL is the shared simulator's
  // again, so this request is refused for its token.
  auto badToken = newService("ucat_not-the-token");
  ASSERT_TRUE(badToken);
  auto plans = badToken->getPlans(ctx);
  ASSERT_FALSE(plans);
  EXPECT_TRUE(plans.error().is(ErrorKind::Api));
  EXPECT_EQ(plans.error().status(), 401);
  EXPECT_EQ(plans.error().code(), "AUTHENTICATION_FAILED");
  // Error texts end up on screens and in logs, so the rejected token must not appear in them, only
  // the name of its source.
  EXPECT_EQ(plans.error().message().find("ucat_not-the-token"), std::string::npos);
  EXPECT_EQ(plans.error().message().rfind("UpCloud rejected the API token from --token: ", 0), 0u)
      << plans.error().message();
  // The same token from the environment is named as such.
  ::setenv("UPCLOUD_TOKEN", "ucat_not-the-token", 1);
  auto fromEnv = newService("");
  ASSERT_TRUE(fromEnv);
  auto zones = fromEnv->getZones(ctx);
  ASSERT_FALSE(zones);
  EXPECT_EQ(zones.error().message().rfind("UpCloud rejected the API token from UPCLOUD_TOKEN: ", 0),
            0u)
      << zones.error().message();
}

TEST_F(Api, TheTokenIsRedactedFromErrorTextsThatEchoIt) {
  // The simulator is told to answer the zone request with an error text that repeats the client's
  // own token, as a server quoting a bad header might do.
  ASSERT_TRUE(sim().addFault(
      Json{{"path", "/1.3/zone"},
           {"status", 400},
           {"body", Json{{"error", Json{{"error_code", "ECHO"},
                                        {"error_message", "bad header Bearer test-token"}}}}}}));
  auto svc = SimEnv::service();
  auto zones = svc.getZones(ctx);
  ASSERT_FALSE(zones);
  // Just the token is replaced, and the words around it stay: "Bearer test-token" becomes "Bearer
  // [redacted]". The code goes in front and the status at the end, as in other API errors.
  EXPECT_EQ(zones.error().message(), "ECHO: bad header Bearer [redacted] (400)");
}

// Calls apiBaseURL on plain strings, so it needs neither the fixture nor the environment.
TEST(ApiBaseURL, SchemeAndHostFromTheEnvironmentValue) {
  const std::string def = "https://api.upcloud.com/1.3";
  struct Case {
    std::string In;
    std::optional<std::string> Out;  // none: refused
  };
  // Scheme, host and port are kept and any path is replaced by the API version, so "/some/path"
  // becomes "/1.3". Ports run from 1 to 65535: 0 and 65536 are refused. Plain http passes for
  // localhost, [::1] and addresses starting with 127, but not for a host name that merely begins
  // like one, nor for a private network address. A user and password in the URL are refused too.
  const std::vector<Case> cases = {
      {"", def},
      {"   ", def},
      // Anything set is used or refused; it never falls back to the real API.
      {"127.0.0.1:8080", std::nullopt},  // no scheme
      {"http://", std::nullopt},         // no host
      {"https://:8443", std::nullopt},
      {"https:///1.3", std::nullopt},
      {"://api.example.net", std::nullopt},
      {"api.example.net", std::nullopt},
      {"https://api.example.net:", std::nullopt},
      {"https://api.example.net:0", std::nullopt},
      {"https://api.example.net:65536", std::nullopt},
      {"https://api.example.net:8x", std::nullopt},
      {"https://api example.net", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[not-v6]:8443", std::nullopt},
      {"https://api.example.net:65535", "https://api.example.net:65535/1.3"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/1.3"},
      {"http://127.9.3.4:1/", "http://127.9.3.4:1/1.3"},
      {"http://localhost:9000", "http://localhost:9000/1.3"},
      {"http://[::1]:9000", "http://[::1]:9000/1.3"},
      {"https://proxy.example.net:8443/some/path", "https://proxy.example.net:8443/1.3"},
      {"HTTPS://api.example.net", "https://api.example.net/1.3"},
      {"http://api.example.net", std::nullopt},
      {"http://127.0.0.1.example.net", std::nullopt},
      {"http://10.0.0.1:80", std::nullopt},
      {"http://user:pw@127.0.0.1:80", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto got = apiBaseURL(c.In);
    if (c.Out) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.Out);
    } else {
      ASSERT_FALSE(got);
      // A refused value is of kind Invalid, and its message starts with the variable's name, so
      // the user can tell which setting is at fault.
      EXPECT_TRUE(got.error().is(ErrorKind::Invalid));
      EXPECT_TRUE(got.error().message().starts_with("UPCLOUD_DEBUG_API_BASE_URL: "))
          << got.error().message();
    }
  }
}

TEST_F(Api, PlainHttpToARemoteHostIsRefusedAtConstruction) {
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", "http://api.example.net:8080", 1);
  // With plain http to another machine the token would cross the network unencrypted. The refusal
  // comes from newService itself, before a service exists that could send anything.
  auto svc = newService("test-token");
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(),
            "create UpCloud client: UPCLOUD_DEBUG_API_BASE_URL: plain http is allowed only to a "
            "loopback host, not \"api.example.net\" (use https)");
}

TEST_F(Api, AMalformedBaseURLIsRefusedAtConstructionNeverReplaced) {
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", "127.0.0.1:8080", 1);
  // The value lacks a scheme. Falling back to the default address here would send requests meant
  // for a test server to the real API, so creation fails instead.
  auto svc = newService("test-token");
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(),
            "create UpCloud client: UPCLOUD_DEBUG_API_BASE_URL: \"127.0.0.1:8080\" is not an "
            "absolute http or https URL with a host (for example https://proxy.example:8443)");
}

// ---- Decoding ----

TEST_F(Api, DecodesTheCatalogue) {
  Json scenario = Json::object();
  // The three zones cover "yes", "no" and no "public" key at all; the last two both decode to
  // false.
  scenario["zones"] = Json::array(
      {Json{{"id", "fi-hel2"}, {"description", "Helsinki #2"}, {"public", "yes"}},
       Json{{"id", "uk-tst1"}, {"description", "Test"}, {"public", "no"}},
       Json{{"id", "xx-pri1"}, {"description", "Private"}, {"parent_zone", "fi-hel2"}}});
  // The first plan has no GPU keys, which decode to an amount of 0. The second has a null storage
  // tier, which becomes an empty string, and an unknown nested object, which must not disturb the
  // rest.
  scenario["plans"] = Json::array({Json{{"name", "1xCPU-1GB"},
                                        {"core_number", 1},
                                        {"memory_amount", 1024},
                                        {"storage_size", 25},
                                        {"storage_tier", "maxiops"},
                                        {"public_traffic_out", 1024}},
                                   Json{{"name", "GPU-8xCPU-64GB-1xL40S"},
                                        {"core_number", 8},
                                        {"memory_amount", 65536},
                                        {"storage_size", 0},
                                        {"storage_tier", nullptr},
                                        {"gpu_amount", 1},
                                        {"gpu_model", "NVIDIA L40S"},
                                        {"extra", Json{{"x", 1}}}}});
  ASSERT_TRUE(sim().loadScenario(scenario));
  auto svc = SimEnv::service();

  auto zones = svc.getZones(ctx);
  ASSERT_TRUE(zones) << zones.error().message();
  // Exactly the three zones of the scenario come back, so loading it replaced the simulator's list
  // and did not add to it.
  ASSERT_EQ(zones->size(), 3u);
  EXPECT_TRUE((*zones)[0].Public);
  EXPECT_FALSE((*zones)[1].Public);
  EXPECT_FALSE((*zones)[2].Public);
  EXPECT_EQ((*zones)[2].ParentZone, "fi-hel2");

  auto plans = svc.getPlans(ctx);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].GPUAmount, 0);
  EXPECT_EQ((*plans)[0].StorageSize, 25);
  EXPECT_EQ((*plans)[0].StorageTier, "maxiops");
  EXPECT_EQ((*plans)[1].GPUAmount, 1);
  EXPECT_EQ((*plans)[1].StorageTier, "");
  EXPECT_EQ((*plans)[1].MemoryAmount, 65536);

  // The scenario sets no templates, so this list is the simulator's own. The loop looks for two
  // titles and accepts others beside them, in any order.
  auto templates = svc.getTemplates(ctx);
  ASSERT_TRUE(templates);
  bool debian12 = false, debian13 = false;
  for (const auto& t : *templates) {
    debian12 = debian12 || t.Title == "Debian GNU/Linux 12 (Bookworm)";
    debian13 = debian13 || t.Title == "Debian GNU/Linux 13 (Trixie)";
  }
  EXPECT_TRUE(debian12);
  EXPECT_TRUE(debian13);
}

TEST_F(Api, EmptyAndAbsentWrappersDecodeAsEmptyLists) {
  struct Case {
    const char* Name;
    Json Body;
  };
  // The API wraps lists twice, as in zones, then zone, then the array. A wrapper that is missing
  // or null at either level has to give an empty list and not an error.
  const std::vector<Case> cases = {
      {"absent outer", Json::object()},
      {"absent inner", Json{{"zones", Json::object()}}},
      {"empty list", Json{{"zones", Json{{"zone", Json::array()}}}}},
      {"null", Json{{"zones", nullptr}}},
  };
  auto svc = SimEnv::service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removes what may be left of the previous row's fault, so that the reply comes from this row.
    // A fault with status 200 serves here to replace the body of a successful reply.
    sim().clearFaults();
    ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/zone"}, {"status", 200}, {"body", c.Body}}));
    auto zones = svc.getZones(ctx);
    ASSERT_TRUE(zones) << zones.error().message();
    EXPECT_TRUE(zones->empty());
  }
}

TEST_F(Api, DecodesAServerWithStringNumbersAndAllInterfaceTypes) {
  // Core count and memory are given as strings, the storage size as a number, and flags as "yes"
  // and "no". The third interface has a bare object where the others have an array of addresses.
  Json server = Json::parse(R"({
    "uuid": "00aaaaaa-0000-4000-8000-000000000001", "title": "t", "state": "started",
    "core_number": "2", "memory_amount": "4096", "firewall": "on", "metadata": "yes",
    "ip_addresses": {"ip_address": [{"access": "public", "address": "127.0.1.9", "family": "IPv4"}]},
    "networking": {"interfaces": {"interface": [
      {"index": 1, "type": "public", "ip_addresses": {"ip_address": [
        {"address": "127.0.1.9", "family": "IPv4", "floating": "no"},
        {"address": "2001:db8::9", "family": "IPv6", "floating": "yes"}]}},
      {"index": 2, "type": "utility", "ip_addresses": {"ip_address": [{"address": "10.3.0.9", "family": "IPv4"}]}},
      {"index": 3, "type": "private", "network": "03aaaaaa-0000-4000-8000-000000000001",
       "ip_addresses": {"ip_address": {"address": "10.0.1.9", "family": "IPv4"}}}]}},
    "storage_devices": {"storage_device": [{"storage": "01aaaaaa-0000-4000-8000-000000000001",
      "storage_size": 50, "storage_tier": "maxiops", "storage_title": "t-disk", "type": "disk"}]}
  })");
  ASSERT_TRUE(sim().loadScenario(Json{{"servers", Json::array({server})}}));
  auto svc = SimEnv::service();
  auto d = svc.getServerDetails(ctx, "00aaaaaa-0000-4000-8000-000000000001");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->State, "started");
  // The string "2" decodes to the number 2, and "4096" below likewise.
  EXPECT_EQ(d->CoreNumber, 2);
  EXPECT_EQ(d->MemoryAmount, 4096);
  EXPECT_TRUE(d->Metadata);
  ASSERT_EQ(d->Interfaces.size(), 3u);
  EXPECT_EQ(d->Interfaces[0].Type, "public");
  ASSERT_EQ(d->Interfaces[0].IPAddresses.size(), 2u);
  EXPECT_EQ(d->Interfaces[0].IPAddresses[1].Family, "IPv6");
  // "floating" is "yes" for the IPv6 address and becomes true. The addresses keep their order
  // within the interface, which lets the test pick them by index.
  EXPECT_TRUE(d->Interfaces[0].IPAddresses[1].Floating);
  EXPECT_EQ(d->Interfaces[1].Type, "utility");
  // A single object where a list is expected still counts as one entry.
  ASSERT_EQ(d->Interfaces[2].IPAddresses.size(), 1u);
  EXPECT_EQ(d->Interfaces[2].IPAddresses[0].Address, "10.0.1.9");
  ASSERT_EQ(d->StorageDevices.size(), 1u);
  EXPECT_EQ(d->StorageDevices[0].Size, 50);
  EXPECT_EQ(d->StorageDevices[0].Title, "t-disk");
}

// ---- Errors ----

TEST_F(Api, ErrorBodiesAreReadByContentType) {
  struct Case {
    const char* Name;
    int Status;
    Json Body;
    std::string ContentType;
    std::string Message;
    std::string Code;
  };
  // The content type decides how a body is read. In problem+json the code is the part of "type"
  // after "#ERROR_", or the whole of "type" if it is a plain word, and invalid parameters follow
  // in brackets. A problem body sent as plain JSON lacks the "error" object, so the message falls
  // back to "HTTP 404: " with the raw body and the code stays empty.
  const std::vector<Case> cases = {
      {"legacy", 404,
       Json{{"error", Json{{"error_code", "SERVER_NOT_FOUND"},
                           {"error_message", "The server x does not exist."}}}},
       "application/json; charset=UTF-8", "SERVER_NOT_FOUND: The server x does not exist. (404)",
       "SERVER_NOT_FOUND"},
      {"problem", 404,
       Json{{"type", "https://developers.upcloud.com/1.3/errors#ERROR_RESOURCE_NOT_FOUND"},
            {"title", "Service not found."},
            {"status", 404}},
       "application/problem+json", "RESOURCE_NOT_FOUND: Service not found. (404)",
       "RESOURCE_NOT_FOUND"},
      {"problem with a plain type", 403,
       Json{{"type", "SERVICE_FORBIDDEN"}, {"title", "Forbidden."}, {"status", 403}},
       "application/problem+json", "SERVICE_FORBIDDEN: Forbidden. (403)", "SERVICE_FORBIDDEN"},
      {"problem with invalid params", 400,
       Json{{"type", "https://developers.upcloud.com/1.3/errors#ERROR_INVALID_REQUEST"},
            {"title", "Validation error."},
            {"status", 400},
            {"invalid_params",
             Json::array({Json{{"name", "frontends.0.port"}, {"reason", "Bad port."}}})}},
       "application/problem+json",
       "INVALID_REQUEST: Validation error. (400) [frontends.0.port: Bad port.]", "INVALID_REQUEST"},
      {"problem body sent as plain json", 404,
       Json{{"type", "https://developers.upcloud.com/1.3/errors#ERROR_RESOURCE_NOT_FOUND"},
            {"title", "Service not found."}},
       "application/json",
       "HTTP 404: "
       "{\"type\":\"https://developers.upcloud.com/1.3/"
       "errors#ERROR_RESOURCE_NOT_FOUND\",\"title\":\"Service not found.\"}",
       ""},
      {"html gateway page", 502, Json("<html>502 Bad Gateway</html>"), "text/html",
       "HTTP 502: <html>502 Bad Gateway</html>", ""},
  };
  auto svc = SimEnv::service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The faults of these rows last until removed, so without this the first row's reply could
    // still answer the second.
    sim().clearFaults();
    // Lasting: a 502 would be retried.
    ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/load-balancer/*"},
                                    {"status", c.Status},
                                    {"body", c.Body},
                                    {"content_type", c.ContentType},
                                    {"times", 0}}));
    auto lb = svc.getLoadBalancer(ctx, "0a000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(lb);
    EXPECT_EQ(lb.error().message(), c.Message);
    EXPECT_EQ(lb.error().status(), c.Status);
    EXPECT_EQ(lb.error().code(), c.Code);
    // Even an unreadable gateway page is of kind Api: a server did answer, with a status the
    // caller can use.
    EXPECT_TRUE(lb.error().is(ErrorKind::Api));
  }
}

TEST_F(Api, TheSimulatorsOwnNotFoundErrors) {
  // No faults are set here, so both replies are the simulator's own. Both come out in the same
  // form: code, text, status in parentheses.
  auto svc = SimEnv::service();
  auto server = svc.getServerDetails(ctx, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(server);
  EXPECT_EQ(
      server.error().message(),
      "SERVER_NOT_FOUND: The server 00000000-0000-4000-8000-000000000000 does not exist. (404)");
  auto lb = svc.getLoadBalancer(ctx, "0a000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(lb);
  EXPECT_EQ(lb.error().message(), "RESOURCE_NOT_FOUND: Service not found. (404)");
}

TEST_F(Api, TransportFailuresAndMalformedReplies) {
  auto svc = SimEnv::service();
  // Lasting faults: a GET would get through on a retry.
  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/zone"}, {"action", "drop"}, {"times", 0}}));
  // The connection ends without a reply. What follows the method and URL depends on the transport,
  // so only the start is compared. The kind is not Api, because no status was received.
  auto dropped = svc.getZones(ctx);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message().rfind("GET " + sim().baseURL() + "/1.3/zone: ", 0), 0u)
      << dropped.error().message();
  EXPECT_FALSE(dropped.error().is(ErrorKind::Api));

  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/plan"}, {"action", "malformed"}, {"times", 0}}));
  auto malformed = svc.getPlans(ctx);
  ASSERT_FALSE(malformed);
  // The status was 200, but the body could not be parsed. That makes it an Invalid error, with the
  // status kept in the message.
  EXPECT_TRUE(malformed.error().is(ErrorKind::Invalid));
  EXPECT_EQ(malformed.error().message(),
            "GET " + sim().baseURL() + "/1.3/plan: malformed JSON in the reply (HTTP 200)");

  // A reply without the body the operation needs.
  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/server/*"}, {"status", 204}, {"times", 0}}));
  // 204 is a success status, yet the call has to return server details and there is nothing to
  // decode, so the client reports an error and does not return an empty server.
  auto empty = svc.getServerDetails(ctx, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "GET " + sim().baseURL() +
                                         "/1.3/server/00000000-0000-4000-8000-000000000000: "
                                         "empty reply (HTTP 204)");

  // Nothing listens here any more.
  sim::Simulator gone;
  // Starting and stopping a server yields a port that was just given up, so connecting to it
  // should be refused. The URL is taken while the server still runs.
  ASSERT_TRUE(gone.start());
  std::string url = gone.baseURL();
  gone.stop();
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", url.c_str(), 1);
  // A new service is made because the base URL is read at construction; svc from above would go on
  // talking to the simulator that still runs.
  auto refused = SimEnv::service().getZones(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("GET " + url + "/1.3/zone: ", 0), 0u);
}

// ---- Bounded input ----

TEST_F(Api, AReplyBodyPastTheCapIsRefused) {
  auto svc = SimEnv::service();
  // 4096 bytes past the cap. The size comes from the client's own constant, so the test follows if
  // the cap changes, except for the "32 MiB" in the messages.
  const std::string huge(http::kMaxReplyBytes + 4096, 'x');
  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/zone"}, {"status", 200}, {"body", huge}}));
  auto zones = svc.getZones(ctx);
  ASSERT_FALSE(zones);
  EXPECT_TRUE(zones.error().is(ErrorKind::Invalid));
  EXPECT_EQ(zones.error().message(),
            "GET " + sim().baseURL() + "/1.3/zone: reply larger than 32 MiB, refused");
  // The same for an error reply, and the client is usable afterwards.
  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/plan"}, {"status", 502}, {"body", huge}}));
  auto plans = svc.getPlans(ctx);
  // The size check comes before the status is judged: the message speaks of the size and not of
  // HTTP 502. The fault applies to one request, so a second try would have succeeded; an oversized
  // reply is therefore not retried.
  ASSERT_FALSE(plans);
  EXPECT_EQ(plans.error().message(),
            "GET " + sim().baseURL() + "/1.3/plan: reply larger than 32 MiB, refused");
  // The zone fault was used up by the first call, so this one gets a normal reply, which shows
  // that giving up on a large body leaves the service in working order.
  EXPECT_TRUE(svc.getZones(ctx));
}

TEST_F(Api, LongErrorTextsAreCutWithAnEllipsis) {
  const std::string x300(300, 'x');
  std::string accents;
  // The string is 800 bytes long. The limit counts bytes, not characters, so 300 bytes leave room
  // for 150 of these letters.
  for (int i = 0; i < 400; ++i) accents += "\u00e9";  // two bytes each
  std::string accents150;
  for (int i = 0; i < 150; ++i) accents150 += "\u00e9";
  struct Row {
    const char* What;
    Json Fault;
    std::string Want;
  };
  // The limit covers the API's text, not the code in front or the status behind it. Exactly 300
  // bytes stay whole, without an ellipsis. For the HTML page the opening tag counts too: 6 bytes
  // and 294 letters make 300.
  const std::vector<Row> rows = {
      {"classic message",
       Json{{"status", 400},
            {"body", Json{{"error", Json{{"error_code", "LONG"},
                                         {"error_message", std::string(5000, 'x')}}}}}},
       "LONG: " + x300 + "\u2026 (400)"},
      {"short message stays whole",
       Json{{"status", 400},
            {"body", Json{{"error", Json{{"error_code", "LONG"}, {"error_message", x300}}}}}},
       "LONG: " + x300 + " (400)"},
      {"cut at a character boundary",
       Json{{"status", 400},
            {"body", Json{{"error", Json{{"error_code", "UTF8"}, {"error_message", accents}}}}}},
       "UTF8: " + accents150 + "\u2026 (400)"},
      {"a body that is not JSON",
       Json{{"status", 502}, {"body", "<html>" + std::string(2000, 'y') + "</html>"}},
       "HTTP 502: <html>" + std::string(294, 'y') + "\u2026"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.What);
    // Clears the lasting fault of the previous row, which would otherwise answer this row's
    // request as well.
    SimEnv::prepare();
    // The row is const, so the path and the repeat count are added to a copy.
    Json fault = r.Fault;
    fault["path"] = "/1.3/zone";
    fault["times"] = 0;  // every retry too
    ASSERT_TRUE(sim().addFault(fault));
    auto zones = SimEnv::service().getZones(ctx);
    ASSERT_FALSE(zones);
    EXPECT_EQ(zones.error().message(), r.Want);
  }
  // One byte over the limit is enough: 301 letters become 300 and the ellipsis, so the result is
  // longer in bytes than the limit itself.
  EXPECT_EQ(capErrorText(std::string(301, 'a')), std::string(300, 'a') + "\u2026");
  EXPECT_EQ(capErrorText(""), "");
}

// ---- Deadlines ----

TEST_F(Api, ACallAfterTheDeadlineSendsNothing) {
  auto svc = SimEnv::service();
  // A negative timeout puts the deadline in the past before the call starts.
  auto expired = Context::withTimeout(-1s);
  auto zones = svc.getZones(expired);
  ASSERT_FALSE(zones);
  EXPECT_TRUE(zones.error().is(ErrorKind::DeadlineExceeded));
  // There is no method and URL in front, unlike when a running request is cut off, because no
  // request was started. The empty log below confirms it.
  EXPECT_EQ(zones.error().message(), "context deadline exceeded");
  EXPECT_TRUE(sim().requests().empty());
}

TEST_F(Api, TheDeadlineCutsARequestShort) {
  auto svc = SimEnv::service();
  // The reply is held back for 3 seconds, ten times the 300 ms the caller allows.
  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/zone"}, {"delay_ms", 3000}}));
  auto start = std::chrono::steady_clock::now();
  auto zones = svc.getZones(Context::withTimeout(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(zones);
  EXPECT_TRUE(zones.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(zones.error().message(),
            "GET " + sim().baseURL() + "/1.3/zone: context deadline exceeded");
  // The bound sits between the two times: far enough above 300 ms for a slow machine, and below
  // the 3000 ms that a client waiting for the reply would need.
  EXPECT_LT(took, 2500ms);
}

// ---- Encoding: the request log shows what went over the wire ----

TEST_F(Api, CreateServerSendsTheWrappedBody) {
  auto svc = SimEnv::service();
  // The empty gateway is left out of the request, while the two DHCP switches are sent as "yes"
  // and "no". The server then picks the gateway itself, the first host address of the range, as
  // checked below.
  auto net = svc.createNetwork(
      ctx, CreateNetworkRequest{
               "demo-private",
               "fi-hel2",
               {IPNetwork{"10.0.1.0/24", "IPv4", "", true, false, {"94.237.127.9", "94.237.40.9"}}},
               {}});
  ASSERT_TRUE(net) << net.error().message();
  // The trailing slash is part of the path for creating a network; creating a server, further
  // down, has none.
  EXPECT_EQ(lastRequest()["path"], "/1.3/network/");
  EXPECT_EQ(lastRequest()["body"],
            Json::parse(R"({"network":{"name":"demo-private","zone":"fi-hel2",
    "ip_networks":{"ip_network":[{"address":"10.0.1.0/24","dhcp":"yes","dhcp_default_route":"no",
    "dhcp_dns":["94.237.127.9","94.237.40.9"],"family":"IPv4"}]}}})"));
  EXPECT_EQ(lastRequest()["user_agent"], std::string("upcloud/") + kVersion);
  EXPECT_EQ(net->IPNetworks.at(0).Gateway, "10.0.1.1");

  CreateServerRequest req;
  req.Zone = "fi-hel2";
  req.Title = "demo-appview";
  req.Hostname = "demo-appview";
  req.Plan = "DEV-1xCPU-1GB";
  req.Metadata = "yes";
  req.UserData = "#!/bin/bash\necho hi\n";
  req.Firewall = "on";
  req.PasswordDelivery = "none";
  // The disk is cloned from a template: the UUID names the template, while title, size and tier
  // describe the new disk.
  req.StorageDevices = {CreateServerStorageDevice{"clone", "01000000-0000-4000-8000-000020070100",
                                                  "demo-appview-disk", 20, "standard"}};
  // The private interface needs the UUID of the network made above, so the network has to be
  // created first. The public one names no network, and the key is left out of its body. A default
  // address entry asks for an IPv4 address.
  req.Interfaces = {CreateServerInterface{1, "public", "", {CreateServerIPAddress{}}},
                    CreateServerInterface{2, "private", net->UUID, {CreateServerIPAddress{}}}};
  req.HasLoginUser = true;
  req.LoginUser.CreatePassword = "no";
  req.LoginUser.SSHKeys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample operator@laptop"};
  auto created = svc.createServer(ctx, req);
  ASSERT_TRUE(created) << created.error().message();
  Json expected =
      Json::parse(R"({"server":{"zone":"fi-hel2","title":"demo-appview","hostname":"demo-appview",
    "plan":"DEV-1xCPU-1GB","metadata":"yes","user_data":"#!/bin/bash\necho hi\n","firewall":"on",
    "password_delivery":"none",
    "storage_devices":{"storage_device":[{"action":"clone","storage":"01000000-0000-4000-8000-000020070100",
      "title":"demo-appview-disk","size":20,"tier":"standard"}]},
    "networking":{"interfaces":{"interface":[
      {"index":1,"type":"public","ip_addresses":{"ip_address":[{"family":"IPv4"}]}},
      {"index":2,"type":"private","network":"NET","ip_addresses":{"ip_address":[{"family":"IPv4"}]}}]}},
    "login_user":{"create_password":"no","ssh_keys":{"ssh_key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample operator@laptop"]}}}})");
  // The simulator chooses the network's UUID at creation, so it is written into the expected body
  // only now.
  expected["server"]["networking"]["interfaces"]["interface"][1]["network"] = net->UUID;
  EXPECT_EQ(lastRequest()["body"].dump(), expected.dump());  // key order included
  EXPECT_EQ(lastRequest()["path"], "/1.3/server");
  // 202 means that the request was accepted while the work goes on. That is why the reply shows
  // the state "maintenance" and callers have to wait for "started".
  EXPECT_EQ(lastRequest()["status"], 202);
  EXPECT_EQ(created->State, "maintenance");
  EXPECT_EQ(created->Plan, "DEV-1xCPU-1GB");
  // All addresses are already in the creation reply.
  ASSERT_EQ(created->Interfaces.size(), 2u);
  EXPECT_EQ(created->Interfaces[0].IPAddresses.at(0).Address, "127.0.1.1");
  // The private address ends in .2 because .1 is taken by the network's gateway.
  EXPECT_EQ(created->Interfaces[1].IPAddresses.at(0).Address, "10.0.1.2");
}

TEST_F(Api, FirewallStopAndDeleteSendWhatTheApiExpects) {
  // Only the UUID, state and title are given; the calls below need no more than a known server in
  // state "started".
  Json server =
      Json{{"uuid", "00bbbbbb-0000-4000-8000-000000000001"}, {"state", "started"}, {"title", "s"}};
  ASSERT_TRUE(sim().loadScenario(Json{{"servers", Json::array({server})}}));
  auto svc = SimEnv::service();
  const std::string uuid = "00bbbbbb-0000-4000-8000-000000000001";

  FirewallRule ssh;
  ssh.Position = 1;
  ssh.Direction = "in";
  ssh.Action = "accept";
  ssh.Family = "IPv4";
  ssh.Protocol = "tcp";
  ssh.DestinationPortStart = 22;
  ssh.DestinationPortEnd = 22;
  ssh.Comment = "Allow SSH";
  // No family, protocol or ports are set. Such fields are left out of the body instead of being
  // sent as empty strings or zeros, so the rule is not narrowed to anything.
  FirewallRule drop;
  drop.Position = 2;
  drop.Direction = "in";
  drop.Action = "drop";
  drop.Comment = "Drop all other inbound";
  // The whole list goes out in one request and replaces the rules the server had, so a caller must
  // pass every rule it wants to keep. Positions and ports are sent as strings.
  ASSERT_TRUE(svc.replaceFirewallRules(ctx, uuid, {ssh, drop}));
  EXPECT_EQ(lastRequest()["body"], Json::parse(R"({"firewall_rules":{"firewall_rule":[
    {"position":"1","direction":"in","action":"accept","family":"IPv4","protocol":"tcp",
     "destination_port_start":"22","destination_port_end":"22","comment":"Allow SSH"},
    {"position":"2","direction":"in","action":"drop","comment":"Drop all other inbound"}]}})"));
  EXPECT_EQ(lastRequest()["status"], 204);
  EXPECT_EQ(sim().resources()["firewall_rules"][uuid].size(), 2u);

  auto stopped = svc.stopServer(ctx, uuid);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->State, "started");  // the stop is asynchronous
  // Without options the wrapper still has to be there, holding an empty object.
  EXPECT_EQ(lastRequest()["body"], Json::parse(R"({"stop_server":{}})"));
  // The server still counts as started, so a second stop is accepted. The timeout is a number here
  // and a string on the wire.
  ASSERT_TRUE(svc.stopServer(ctx, uuid, StopServerRequest{"hard", 60}));
  EXPECT_EQ(lastRequest()["body"],
            Json::parse(R"({"stop_server":{"stop_type":"hard","timeout":"60"}})"));

  // A server can be deleted only once it is stopped, and the stop call returns before that, so the
  // wait has to come between the two.
  auto waited = svc.waitForServerState(ctx, uuid, "stopped", 1ms);
  ASSERT_TRUE(waited) << waited.error().message();
  ASSERT_TRUE(svc.deleteServerAndStorages(ctx, uuid));
  EXPECT_EQ(lastRequest()["method"], "DELETE");
  EXPECT_EQ(lastRequest()["path"], "/1.3/server/" + uuid + "/");
  // This query parameter makes the API delete the server's disks together with the server. The
  // call has no body, which the log shows as null.
  EXPECT_EQ(lastRequest()["query"], "storages=1");
  EXPECT_EQ(lastRequest()["body"], nullptr);
  EXPECT_EQ(lastRequest()["status"], 204);
  EXPECT_TRUE(sim().resources()["servers"].empty());
}

// ---- Whole flows ----

TEST_F(Api, ServerLifecycleOnAPrivateNetwork) {
  // A new server now stays in maintenance for two polls, so creation and readiness are clearly
  // apart in this test.
  ASSERT_TRUE(sim().updateSettings(Json{{"start_polls", 2}}));
  auto svc = SimEnv::service();
  auto net = svc.createNetwork(ctx, CreateNetworkRequest{"n", "de-fra1", {v4("10.0.1.0/24")}, {}});
  ASSERT_TRUE(net);
  std::vector<std::string> uuids;
  for (const char* title : {"a", "b"}) {
    CreateServerRequest req;
    req.Zone = "de-fra1";
    req.Title = title;
    req.Hostname = title;
    req.Plan = "1xCPU-1GB";
    req.Metadata = "yes";
    req.StorageDevices = {CreateServerStorageDevice{"clone", "01000000-0000-4000-8000-000020080100",
                                                    std::string(title) + "-disk", 25, "maxiops"}};
    req.Interfaces = {CreateServerInterface{1, "public", "", {CreateServerIPAddress{}}},
                      CreateServerInterface{2, "private", net->UUID, {CreateServerIPAddress{}}}};
    auto s = svc.createServer(ctx, req);
    ASSERT_TRUE(s) << s.error().message();
    // Kept in creation order; the address checks and the maintenance check below depend on which
    // server is first and which is second.
    uuids.push_back(s->UUID);
  }
  // Only the second server is waited for. The simulator moves a server on when that server is
  // polled, so the first one stays in maintenance for a check further down.
  auto b = svc.waitForServerState(ctx, uuids[1], "started", 1ms);
  ASSERT_TRUE(b) << b.error().message();
  // Addresses are handed out in creation order, so the second server's are one above the first's:
  // .2 on the public side and .3 on the private network.
  EXPECT_EQ(b->Interfaces.at(0).IPAddresses.at(0).Address, "127.0.1.2");
  EXPECT_EQ(b->Interfaces.at(1).IPAddresses.at(0).Address, "10.0.1.3");
  EXPECT_EQ(b->Progress, "");

  auto attached = svc.getNetwork(ctx, net->UUID);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->ServerUUIDs.size(), 2u);

  // Deleting a running server, or a network with servers, is refused.
  auto early = svc.deleteServerAndStorages(ctx, uuids[1]);
  ASSERT_FALSE(early);
  // 409 says that the request conflicts with the present state. The code names the reason, so
  // callers can tell a running server from a network that is still in use.
  EXPECT_EQ(early.error().status(), 409);
  EXPECT_EQ(early.error().code(), "SERVER_STATE_ILLEGAL");
  EXPECT_EQ(early.error().message(),
            "SERVER_STATE_ILLEGAL: The operation is not allowed while the server " + uuids[1] +
                " is in state 'started'. (409)");
  auto busy = svc.deleteNetwork(ctx, net->UUID);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "NETWORK_NOT_EMPTY");
  EXPECT_EQ(busy.error().status(), 409);

  // The first server was never polled: still in maintenance, so it cannot stop.
  auto inMaintenance = svc.stopServer(ctx, uuids[0]);
  ASSERT_FALSE(inMaintenance);
  EXPECT_EQ(inMaintenance.error().code(), "SERVER_STATE_ILLEGAL");
  // The first server has to finish starting before the loop below can stop it.
  ASSERT_TRUE(svc.waitForServerState(ctx, uuids[0], "started", 1ms));

  // Stop, wait, delete, for each server in turn. The network comes after the loop, because it
  // can't be deleted while a server is attached to it.
  for (const auto& u : uuids) {
    ASSERT_TRUE(svc.stopServer(ctx, u));
    ASSERT_TRUE(svc.waitForServerState(ctx, u, "stopped", 1ms));
    ASSERT_TRUE(svc.deleteServerAndStorages(ctx, u));
  }
  // The disks cloned for the two servers are gone as well, though no call here deleted a storage
  // directly.
  EXPECT_TRUE(sim().resources()["storages"].empty());
  ASSERT_TRUE(svc.deleteNetwork(ctx, net->UUID));
  auto gone = svc.getServerDetails(ctx, uuids[0]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "SERVER_NOT_FOUND");
}

TEST_F(Api, ObjectStorageFlow) {
  auto svc = SimEnv::service();
  CreateObjectStorageRequest req;
  req.Name = "quillon";
  req.Region = "europe-1";
  req.Networks = {ObjectStorageNetwork{"IPv4", "public", "public", ""}};
  auto os = svc.createObjectStorage(ctx, req);
  ASSERT_TRUE(os) << os.error().message();
  // The test never sets a configured status: "started" is filled in by the request. The network's
  // empty UUID is left out.
  EXPECT_EQ(lastRequest()["body"],
            Json::parse(R"({"name":"quillon","region":"europe-1","configured_status":"started",
    "networks":[{"family":"IPv4","name":"public","type":"public"}]})"));
  EXPECT_EQ(os->OperationalState, "pending");
  ASSERT_EQ(os->Endpoints.size(), 1u);
  // The service picks the host name, so only the domain it belongs to is checked.
  EXPECT_NE(os->Endpoints[0].DomainName.find(".upcloudobjects.com"), std::string::npos);

  // The user comes first, because the policy and the access key are both attached to it by name.
  auto user = svc.createUser(ctx, os->UUID, "quillon");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Username, "quillon");
  ASSERT_TRUE(svc.attachUserPolicy(ctx, os->UUID, "quillon", "ECSS3FullAccess"));
  EXPECT_EQ(lastRequest()["status"], 204);
  auto key = svc.createAccessKey(ctx, os->UUID, "quillon");
  ASSERT_TRUE(key) << key.error().message();
  // Creating a key has no parameters, but an empty JSON object is sent all the same, not an empty
  // body.
  EXPECT_EQ(lastRequest()["body"], Json::object());
  EXPECT_EQ(key->AccessKeyID.rfind("AKIA", 0), 0u);
  // The secret is part of the creation reply and missing from the user list further down, so a
  // caller that doesn't store it now can't read it again from there.
  EXPECT_EQ(key->SecretAccessKey.size(), 40u);
  auto bucket = svc.createBucket(ctx, os->UUID, "quillon");
  ASSERT_TRUE(bucket) << bucket.error().message();

  auto got = svc.getObjectStorage(ctx, os->UUID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Region, "europe-1");
  auto users = svc.listUsers(ctx, os->UUID);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  ASSERT_EQ((*users)[0].AccessKeys.size(), 1u);
  EXPECT_EQ((*users)[0].AccessKeys[0].Status, "Active");
  EXPECT_EQ((*users)[0].AccessKeys[0].SecretAccessKey, "");  // never listed
  EXPECT_EQ((*users)[0].Policies, std::vector<std::string>{"ECSS3FullAccess"});
  auto buckets = svc.listBuckets(ctx, os->UUID);
  ASSERT_TRUE(buckets);
  ASSERT_EQ(buckets->size(), 1u);
  EXPECT_FALSE((*buckets)[0].Deleted);

  auto missing = svc.getObjectStorage(ctx, "12000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "RESOURCE_NOT_FOUND");
}

TEST_F(Api, LoadBalancerFlow) {
  auto svc = SimEnv::service();
  auto net = svc.createNetwork(ctx, CreateNetworkRequest{"n", "fi-hel2", {v4("10.0.1.0/24")}, {}});
  ASSERT_TRUE(net);
  // With both set to 1, the load balancer shows its old state for one more poll after creation and
  // after deletion. The exact sequence of getLoadBalancer calls below depends on this.
  ASSERT_TRUE(sim().updateSettings(Json{{"lb_running_polls", 1}, {"lb_delete_polls", 1}}));
  // An ordered type keeps the keys in the order written here. The body is passed to the service as
  // JSON, not as a request struct.
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(R"({
    "name": "quillon-lb", "plan": "essentials", "zone": "fi-hel2", "configured_status": "started",
    "networks": [{"name": "public", "type": "public", "family": "IPv4"},
                 {"name": "private", "type": "private", "family": "IPv4", "uuid": "NET"}],
    "frontends": [
      {"name": "https", "mode": "http", "port": 443, "default_backend": "appview",
       "networks": [{"name": "public"}],
       "rules": [
         {"name": "set-forwarded-headers", "priority": 1, "matchers": [],
          "actions": [{"type": "set_forwarded_headers", "action_set_forwarded_headers": {}}]},
         {"name": "route-hold", "priority": 10,
          "matchers": [{"type": "host", "match_host": {"value": "fi-hel2.cove.example.net"}}],
          "actions": [{"type": "use_backend", "action_use_backend": {"backend": "hold"}}]}]},
      {"name": "http-redirect", "mode": "http", "port": 80, "default_backend": "appview",
       "networks": [{"name": "public"}],
       "rules": [{"name": "redirect-https", "priority": 10,
          "matchers": [{"type": "src_port", "match_src_port": {"method": "equal", "value": 80}}],
          "actions": [{"type": "http_redirect", "action_http_redirect": {"scheme": "https"}}]}]}],
    "backends": [
      {"name": "appview", "members": [{"name": "appview-1", "type": "static", "ip": "10.0.1.2", "port": 5000,
        "weight": 100, "max_sessions": 1000, "enabled": true}],
       "properties": {"health_check_type": "http", "health_check_url": "/health"}},
      {"name": "hold", "members": [{"name": "hold-1", "type": "static", "ip": "10.0.1.3", "port": 8080,
        "weight": 100, "max_sessions": 1000, "enabled": true}],
       "properties": {"health_check_type": "http", "health_check_url": "/xrpc/_health"}}],
    "resolvers": []})");
  // The private network's UUID exists only after the network is created, so it is put into the
  // parsed body by position: entry 1 is the private one.
  body["networks"][1]["uuid"] = net->UUID;
  auto lb = svc.createLoadBalancer(ctx, body);
  ASSERT_TRUE(lb) << lb.error().message();
  EXPECT_EQ(lastRequest()["status"], 201);
  EXPECT_EQ(lb->OperationalState, "pending");
  ASSERT_EQ(lb->Networks.size(), 2u);
  // The DNS name contains the UUID without its dashes, so the expected names are built from the
  // reply. The number at the end counts the networks from 1, in the order they were sent.
  const std::string hex = [&] {
    std::string h = lb->UUID;
    h.erase(std::remove(h.begin(), h.end(), '-'), h.end());
    return h;
  }();
  EXPECT_EQ(lb->Networks[0].DNSName, "lb-" + hex + "-1.upcloudlb.com");
  EXPECT_EQ(lb->Networks[1].DNSName, "lb-" + hex + "-2.upcloudlb.com");
  ASSERT_EQ(lb->Frontends.size(), 2u);
  ASSERT_EQ(lb->Frontends[0].Rules.size(), 2u);
  // "inverse" was not in the request; the reply fills it in as false, and the decoded matcher
  // keeps it.
  EXPECT_EQ(lb->Frontends[0].Rules[1].Matchers[0]["inverse"], false);
  EXPECT_EQ(lb->Backends.at(1).Members.at(0).Port, 8080);

  // The bundle has to exist before the TLS configuration, which refers to it by UUID.
  auto bundle = svc.createCertificateBundle(
      ctx, CreateCertificateBundleRequest{"dynamic", "tls-example-net", "ecdsa", {"example.net"}});
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(bundle->OperationalState, "idle");
  auto tls = svc.createFrontendTLSConfig(ctx, lb->UUID, "https",
                                         LBTLSConfig{"tls-example-net", bundle->UUID});
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(lastRequest()["path"],
            "/1.3/load-balancer/" + lb->UUID + "/frontends/https/tls-configs");

  auto rules = svc.listFrontendRules(ctx, lb->UUID, "https");
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].Name, "set-forwarded-headers");
  // The frontend "https" already has a rule of this name from its creation, so adding it again is
  // a conflict. The same action under a new name on the other frontend is accepted right after.
  auto dup = svc.createFrontendRule(ctx, lb->UUID, "https", nlohmann::ordered_json::parse(R"(
    {"name": "set-forwarded-headers", "priority": 1, "matchers": [],
     "actions": [{"type": "set_forwarded_headers", "action_set_forwarded_headers": {}}]})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().status(), 409);
  auto added =
      svc.createFrontendRule(ctx, lb->UUID, "http-redirect", nlohmann::ordered_json::parse(R"(
    {"name": "fwd", "priority": 2, "matchers": [],
     "actions": [{"type": "set_forwarded_headers", "action_set_forwarded_headers": {}}]})"));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->Name, "fwd");

  // The first look still shows "pending" and the second "running", because one extra poll was
  // configured above. An additional call between them would break both checks.
  auto first = svc.getLoadBalancer(ctx, lb->UUID);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->OperationalState, "pending");
  auto second = svc.getLoadBalancer(ctx, lb->UUID);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->OperationalState, "running");
  ASSERT_EQ(second->Frontends[0].TLSConfigs.size(), 1u);
  EXPECT_EQ(second->Frontends[0].TLSConfigs[0].CertificateBundleUUID, bundle->UUID);

  // Deleted: one more sighting, then gone; only then can the network go.
  ASSERT_TRUE(svc.deleteLoadBalancer(ctx, lb->UUID));
  // The load balancer is still being removed and holds on to the network, so this deletion has to
  // fail. The same call succeeds at the end, once the load balancer is gone.
  EXPECT_FALSE(svc.deleteNetwork(ctx, net->UUID));
  auto lingering = svc.getLoadBalancer(ctx, lb->UUID);
  ASSERT_TRUE(lingering);
  EXPECT_EQ(lingering->OperationalState, "delete-server");
  auto gone = svc.getLoadBalancer(ctx, lb->UUID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "RESOURCE_NOT_FOUND: Service not found. (404)");
  EXPECT_TRUE(svc.deleteNetwork(ctx, net->UUID));
}

// ---- The server-state wait ----

TEST_F(Api, WaitForServerState) {
  // ExpectedGets counts requests and not polls: one poll may send several when the client repeats
  // a failed GET.
  struct Case {
    const char* Name;
    int StartPolls;
    Json Faults;        // on GET /1.3/server/*
    int ExpectedGets;   // GET requests the wait sends
    std::string Error;  // empty: success
    ErrorKind Kind = ErrorKind::Other;
  };
  const Json five00 = Json{{"method", "GET"}, {"path", "/1.3/server/*"}, {"status", 500}};
  const Json notFound =
      Json{{"method", "GET"},
           {"path", "/1.3/server/*"},
           {"status", 404},
           {"body",
            Json{{"error", Json{{"error_code", "SERVER_NOT_FOUND"}, {"error_message", "gone"}}}}}};
  // A count of 0 makes the fault last for every matching request, as the two "lasting" rows need.
  auto times = [](Json f, int n) {
    f["times"] = n;
    return f;
  };
  // The wait accepts three failed polls in a row and ends at the fourth. A 404 is not repeated
  // within a poll, so a lasting one costs 4 requests, while a lasting 500 costs 4 times MaxRetries
  // + 1. In the counter row, requests 1 to 3 fail, 4 finds maintenance, 5 to 7 fail and 8 finds
  // the server started, 8 in all.
  const std::vector<Case> cases = {
      {"started at the first poll", 0, Json::array(), 1, ""},
      {"after two maintenance polls", 2, Json::array(), 3, ""},
      {"three server errors are tolerated", 0, Json::array({times(five00, 3)}), 4, ""},
      // Each poll's GET is itself sent again up to MaxRetries times.
      {"a burst of server errors is retried within one poll", 0, Json::array({times(five00, 4)}), 5,
       ""},
      {"a lasting server error ends the wait after three failed polls", 0,
       Json::array({times(five00, 0)}), 4 * (RetryPolicy{}.MaxRetries + 1),
       "SIMULATED_FAILURE: Simulated failure. (500)", ErrorKind::Api},
      {"a non-JSON 502 counts as a server error", 0,
       Json::array({Json{{"method", "GET"},
                         {"path", "/1.3/server/*"},
                         {"status", 502},
                         {"body", "<html>bad gateway</html>"},
                         {"times", 3}}}),
       4, ""},
      {"the counter resets after a good poll", 1,
       Json::array({Json{{"nth", 1}, {"status", 500}}, Json{{"nth", 2}, {"status", 500}},
                    Json{{"nth", 3}, {"status", 500}}, Json{{"nth", 5}, {"status", 500}},
                    Json{{"nth", 6}, {"status", 500}}, Json{{"nth", 7}, {"status", 500}}}),
       8, ""},
      // A server just created may not be known to every part of the API yet.
      {"a 404 is tolerated like a server error", 0, Json::array({times(notFound, 1)}), 2, ""},
      {"a lasting 404 ends the wait", 0, Json::array({times(notFound, 0)}), 4,
       "SERVER_NOT_FOUND: gone (404)", ErrorKind::Api},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts the request count at zero again, which the "nth" faults depend on, and drops the
    // servers and faults of the previous row.
    sim().reset();
    ASSERT_TRUE(sim().updateSettings(Json{{"start_polls", c.StartPolls}}));
    auto svc = SimEnv::service();
    CreateServerRequest cr;
    cr.Zone = "fi-hel2";
    cr.Title = cr.Hostname = "w";
    cr.Plan = "1xCPU-1GB";
    cr.Metadata = "yes";
    cr.StorageDevices = {
        CreateServerStorageDevice{"clone", "01000000-0000-4000-8000-000020070100", "", 25, ""}};
    auto created = svc.createServer(ctx, cr);
    ASSERT_TRUE(created) << created.error().message();
    // The creation must not count towards ExpectedGets, which covers the wait alone.
    sim().clearRequests();
    // Faults count requests from the reset; shift "nth" past the creation.
    Json faults = c.Faults;
    for (auto& f : faults) {
      // Creating the server was request 1, so a fault meant for the first poll, nth 1, has to
      // strike request 2.
      if (f.contains("nth")) f["nth"] = f["nth"].get<int>() + 1;
    }
    ASSERT_TRUE(sim().addFault(faults));
    // The explicit interval of 1 ms takes the place of the default cadence, which starts at about
    // a second and would make these rows slow.
    auto result = svc.waitForServerState(ctx, created->UUID, "started", 1ms);
    if (c.Error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->State, "started");
      EXPECT_EQ(result->UUID, created->UUID);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.Error);
      // Two failures could share a message, so the kind is checked as well; here it is Api, since
      // the last error of the API is passed on unchanged.
      EXPECT_TRUE(result.error().is(c.Kind));
    }
    EXPECT_EQ(static_cast<int>(sim().requests().size()), c.ExpectedGets) << sim().requests().dump();
  }
}

TEST_F(Api, WaitPollsOnlyAfterTheIntervalAndEndsAtTheDeadline) {
  Json server =
      Json{{"uuid", "00dddddd-0000-4000-8000-000000000001"}, {"state", "stopped"}, {"title", "x"}};
  ASSERT_TRUE(sim().loadScenario(Json{{"servers", Json::array({server})}}));
  auto svc = SimEnv::service();

  auto start = std::chrono::steady_clock::now();
  auto stopped =
      svc.waitForServerState(ctx, "00dddddd-0000-4000-8000-000000000001", "stopped", 200ms);
  ASSERT_TRUE(stopped);
  // The server is already in the wanted state, yet the call takes the full interval: the wait
  // sleeps before its first poll, and one request is then enough.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(sim().requests().size(), 1u);

  sim().clearRequests();
  // Polls fall at about 100 and 200 ms. The next would be due at 300 ms, past the deadline of 250
  // ms, so exactly two requests are sent.
  auto never = svc.waitForServerState(Context::withTimeout(250ms),
                                      "00dddddd-0000-4000-8000-000000000001", "started", 100ms);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(ErrorKind::DeadlineExceeded));
  // The deadline passes between two polls and not during a request, so the message carries no
  // method and URL.
  EXPECT_EQ(never.error().message(), "context deadline exceeded");
  EXPECT_EQ(sim().requests().size(), 2u);
}

// With the default cadence the polls come after about 1 s and 3 s (then at
// 5 s, 10 s, ...): within 3.5 s that is two polls, where a steady 5 s cadence
// would make none and a steady second three.
TEST_F(Api, WaitPollsSoonFirstThenBacksOff) {
  Json server = Json{
      {"uuid", "00dddddd-0000-4000-8000-000000000002"}, {"state", "maintenance"}, {"title", "x"}};
  ASSERT_TRUE(sim().loadScenario(Json{{"servers", Json::array({server})}}));
  auto svc = SimEnv::service();
  // Leaving out the interval selects the default cadence. The limit of 3.5 s falls half a second
  // after the second poll and well before the third at 5 s, which leaves room for a slow machine.
  auto waited = svc.waitForServerState(Context::withTimeout(3500ms),
                                       "00dddddd-0000-4000-8000-000000000002", "started");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(sim().requests().size(), 2u) << sim().requests().dump();
}

}  // namespace
}  // namespace upcloud::cloud
