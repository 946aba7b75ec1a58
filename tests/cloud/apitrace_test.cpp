// The debug stream's lines of API calls: what they show of a request and its
// reply, and that no credential or secret field ever reaches them.
#include "cloud/apitrace.h"

#include <gtest/gtest.h>

#include <regex>

#include "sim_env.h"
#include "ui/reporter.h"

namespace upcloud::cloud {
namespace {

using sim::Json;
using test::SimEnv;
using namespace std::chrono_literals;

// Redaction goes by field name, not by value: access_key_id stays readable beside
// secret_access_key, and Password is caught despite its capital. A hidden value becomes a string,
// but a null user_data stays null, so the trace still shows that nothing was set. Text that is not
// JSON cannot be searched by field, so only its size is given: "not json at all" is 15 bytes.
TEST(RedactedBody, SecretFieldsAtAnyDepthAreHidden) {
  struct Case {
    std::string Body;
    std::string Shown;
  };
  const std::vector<Case> cases = {
      {R"({"server":{"title":"quillon-hold","user_data":"#!/bin/bash\nS3_SECRET=abc"}})",
       R"({"server":{"title":"quillon-hold","user_data":"[redacted]"}})"},
      {R"({"access_keys":[{"access_key_id":"AK1","secret_access_key":"s3"}]})",
       R"({"access_keys":[{"access_key_id":"AK1","secret_access_key":"[redacted]"}]})"},
      {R"({"Password":"p","api_token":"t","private_key":"k","scanner_secret":"x"})",
       R"({"Password":"[redacted]","api_token":"[redacted]","private_key":"[redacted]",)"
       R"("scanner_secret":"[redacted]"})"},
      {R"({"name":"quillon","user_data":null})", R"({"name":"quillon","user_data":null})"},
      {R"({"firewall_rules":{"firewall_rule":[{"comment":"Allow SSH"}]}})",
       R"({"firewall_rules":{"firewall_rule":[{"comment":"Allow SSH"}]}})"},
      {"not json at all", "(15 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedBody(c.Body), c.Shown) << c.Body;
}

TEST(ApiTraceLine, MethodPathStatusTimeAndTheRedactedBody) {
  // The URL loses its scheme and host, and a request with nullopt for a body gets no ", body"
  // part. The reply's own "{}" is not printed either.
  http::Request get{"GET", "https://api.upcloud.com/1.3/server/00ab", {}, std::nullopt};
  Result<http::Response> ok = http::Response{200, "application/json", "{}", {}};
  EXPECT_EQ(apiTraceLine(get, ok, 12ms, {}), "api GET /1.3/server/00ab: 200 in 12ms");

  http::Request post{"POST",
                     "http://127.0.0.1:8080/1.3/object-storage-2/u/users/q/access-keys",
                     {"Authorization: Bearer ucat_secret"},
                     std::string(R"({"secret":"x"})")};
  // Two separate protections meet here: "x" is hidden because its field is called secret, while
  // the bearer token sits in a header, which the line leaves out. The port goes along with the
  // host.
  Result<http::Response> created = http::Response{201, "application/json", "{}", {}};
  EXPECT_EQ(apiTraceLine(post, created, 130ms, {"ucat_secret"}),
            "api POST /1.3/object-storage-2/u/users/q/access-keys: 201 in 130ms, body "
            R"({"secret":"[redacted]"})");

  // No reply: the transport's cause, with the credentials scrubbed should a
  // proxy have echoed them into it.
  Result<http::Response> lost =
      fail(Error("GET https://api.upcloud.com/1.3/zone: token ucat_secret refused"));
  // The time stays in milliseconds even past 30 seconds. Only the leading path is shortened; the
  // URL inside the transport's message keeps its host.
  http::Request zones{"GET", "https://api.upcloud.com/1.3/zone", {}, std::nullopt};
  EXPECT_EQ(apiTraceLine(zones, lost, 30001ms, {"ucat_secret", ""}),
            "api GET /1.3/zone: no reply in 30001ms (GET https://api.upcloud.com/1.3/zone: token "
            "[redacted] refused)");
}

// The 30s limit in ctx starts when the fixture is built and is shared by all calls of a test,
// retries included.
class ApiTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    SimEnv::prepare();
    rec.setDebug(true);
    ui::setDebugStream(&rec);
  }
  // The debug stream is global but rec dies with the fixture, so it must be unhooked here.
  // GoogleTest runs this even when an ASSERT ends the test early.
  void TearDown() override { ui::setDebugStream(nullptr); }
  ui::RecordingReporter rec;
  Context ctx = Context::withTimeout(30s);
};

TEST_F(ApiTrace, OneLinePerRequestWithoutCredentials) {
  auto svc = SimEnv::service();
  ASSERT_TRUE(svc.getZones(ctx));
  ASSERT_TRUE(SimEnv::sim().addFault(Json{{"path", "/1.3/plan"}, {"status", 503}}));
  // One line per attempt: the 503 is retried.
  EXPECT_TRUE(svc.getPlans(ctx));
  // regex_match must cover the whole text, so an extra, missing or reordered line fails. Only the
  // elapsed times may vary.
  EXPECT_TRUE(
      std::regex_match(rec.err(), std::regex("debug: api GET /1.3/zone: 200 in [0-9]+ms\n"
                                             "debug: api GET /1.3/plan: 503 in [0-9]+ms\n"
                                             "debug: api GET /1.3/plan: 200 in [0-9]+ms\n")))
      << rec.err();
  EXPECT_EQ(rec.out(), "");

  // Basic credentials, refused: neither the password nor its encoded form.
  sim::Simulator basic(sim::Credentials{"", "alice", "s3cret-pass"});
  ASSERT_TRUE(basic.start());
  ::setenv("UPCLOUD_DEBUG_API_BASE_URL", basic.baseURL().c_str(), 1);
  ::setenv("UPCLOUD_USERNAME", "alice", 1);
  ::setenv("UPCLOUD_PASSWORD", "wrong-pass", 1);
  auto wrong = newService("");
  // A wrong password does not stop the service from being created; the refusal comes with the
  // first request.
  ASSERT_TRUE(wrong);
  auto refused = wrong->getZones(ctx);
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the text
  // after the colon open.
  EXPECT_EQ(refused.error().message().rfind(
                "UpCloud rejected the username and password from UPCLOUD_USERNAME and "
                "UPCLOUD_PASSWORD: ",
                0),
            0u)
      << refused.error().message();
  std::string lines = rec.err();
  EXPECT_NE(lines.find("debug: api GET /1.3/zone: 401 in "), std::string::npos) << lines;
  for (const char* secret : {"wrong-pass", "YWluN6R8x5YvmudjkJZnhz==", "test-token"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace upcloud::cloud
