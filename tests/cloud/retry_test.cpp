// What the API client sends again and what it never does: the retries of
// requests that are safe to repeat (429, 5xx, lost connections, Retry-After),
// and a POST that is sent exactly once whatever happens to its reply, also on
// a reused connection, where libcurl would otherwise send it again by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "cloud/http.h"
#include "sim_env.h"

namespace upcloud::cloud {
namespace {

using sim::Json;
using test::SimEnv;
using namespace std::chrono_literals;

// Short pauses: the tests count requests, never time.
constexpr RetryPolicy kFastRetries{5, std::chrono::milliseconds(1), std::chrono::milliseconds(4)};

constexpr const char* kServerUUID = "00cccccc-0000-4000-8000-000000000001";

class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    SimEnv::prepare();
    Json server = Json{{"uuid", kServerUUID}, {"state", "started"}, {"title", "s"}};
    ASSERT_TRUE(sim().loadScenario(Json{{"servers", Json::array({server})}}));
  }
  sim::Simulator& sim() { return SimEnv::sim(); }
  Service service() {
    Service svc = SimEnv::service();
    svc.setRetryPolicy(kFastRetries);
    return svc;
  }
  Context ctx = Context::withTimeout(30s);
};

CreateNetworkRequest networkRequest() {
  IPNetwork ipn;
  ipn.Address = "10.0.1.0/24";
  return CreateNetworkRequest{"n", "fi-hel2", {ipn}, {}};
}

enum class Op { Get, Put, Delete, Post };

struct OpCase {
  const char* Method;
  std::string Path;  // as logged, without the trailing slash and the query
};

// A network to delete for Op::Delete, made before the faults are added.
OpCase caseOf(Op op, const std::string& networkUUID) {
  switch (op) {
    case Op::Get:
      return {"GET", "/1.3/zone"};
    case Op::Put:
      return {"PUT", std::string("/1.3/server/") + kServerUUID + "/firewall_rule"};
    case Op::Delete:
      return {"DELETE", "/1.3/network/" + networkUUID};
    case Op::Post:
      return {"POST", "/1.3/network"};
  }
  return {};
}

Status perform(Op op, Service& svc, const Context& ctx, const std::string& networkUUID) {
  switch (op) {
    case Op::Get:
      UC_TRY(svc.getZones(ctx));
      return {};
    case Op::Put: {
      FirewallRule drop;
      drop.Position = 1;
      drop.Direction = "in";
      drop.Action = "drop";
      return svc.replaceFirewallRules(ctx, kServerUUID, {drop});
    }
    case Op::Delete:
      return svc.deleteNetwork(ctx, networkUUID);
    case Op::Post:
      UC_TRY(svc.createNetwork(ctx, networkRequest()));
      return {};
  }
  return {};
}

TEST_F(Retry, WhatIsSentAgainAndWhatIsNot) {
  struct Case {
    const char* Name;
    cloud::Op Op;
    Json Fault;  // method and path are filled in from the operation
    int Sends;   // requests of the operation that reached the simulator
    bool Ok;
    bool Unknown = false;  // outcomeUnknown() of the error
  };
  auto status = [](int s, int times = 1) { return Json{{"status", s}, {"times", times}}; };
  const Json drop = Json{{"action", "drop"}};
  const Json lost = Json{{"action", "lose_reply"}};
  const std::vector<Case> cases = {
      {"GET after two 500s", Op::Get, status(500, 2), 3, true},
      {"GET after a 502 page", Op::Get, Json{{"status", 502}, {"body", "<html>bad</html>"}}, 2,
       true},
      {"GET after a dropped connection", Op::Get, drop, 2, true},
      {"GET after a lost reply", Op::Get, lost, 2, true},
      {"GET after a 429", Op::Get, Json{{"retry_after", 0}}, 2, true},
      {"GET after a 503 with Retry-After", Op::Get,
       Json{{"status", 503}, {"headers", Json{{"Retry-After", "0"}}}}, 2, true},
      {"GET gives up after the last retry", Op::Get, status(500, 0), kFastRetries.MaxRetries + 1,
       false, true},
      {"GET 400 is not retried", Op::Get, status(400), 1, false},
      {"GET 404 is not retried", Op::Get, status(404), 1, false},
      {"GET 409 is not retried", Op::Get, status(409), 1, false},
      {"PUT after a 503", Op::Put, status(503), 2, true},
      {"PUT after a lost reply", Op::Put, lost, 2, true},
      {"DELETE after a 500", Op::Delete, status(500), 2, true},
      {"DELETE after a dropped connection", Op::Delete, drop, 2, true},
      {"POST after a 429 (refused, not acted on)", Op::Post, Json{{"retry_after", 0}}, 2, true},
      {"POST 500 is not sent again", Op::Post, status(500), 1, false, true},
      {"POST dropped is not sent again", Op::Post, drop, 1, false, true},
      {"POST with a lost reply is not sent again", Op::Post, lost, 1, false, true},
      {"POST 400 is a known refusal", Op::Post, status(400), 1, false, false},
      {"POST with an unreadable reply stops at once", Op::Post,
       Json{{"action", "malformed"}, {"status", 201}}, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    Service svc = service();
    std::string networkUUID;
    if (c.Op == Op::Delete) {
      auto net = svc.createNetwork(ctx, networkRequest());
      ASSERT_TRUE(net) << net.error().message();
      networkUUID = net->UUID;
    }
    OpCase row = caseOf(c.Op, networkUUID);
    Json fault = c.Fault;
    fault["method"] = row.Method;
    fault["path"] = row.Path;
    ASSERT_TRUE(sim().addFault(fault));
    Status st = perform(c.Op, svc, ctx, networkUUID);
    EXPECT_EQ(st.has_value(), c.Ok) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_EQ(outcomeUnknown(st.error()), c.Unknown) << st.error().message();
    }
    EXPECT_EQ(SimEnv::sent(row.Method, row.Path), c.Sends) << sim().requests().dump();
  }
}

// libcurl sends a request again by itself when the reused connection it went
// out on closes without a byte of reply. For a POST the API handled, that
// second copy would create a second resource; the client must leave the
// outcome to its caller instead.
TEST_F(Retry, APostWhoseReplyIsLostIsSentOnceAlsoOnAReusedConnection) {
  Service svc = service();
  // Two GETs first, so that a kept-alive connection is there to be reused.
  ASSERT_TRUE(svc.getZones(ctx));
  ASSERT_TRUE(svc.getPlans(ctx));
  ASSERT_TRUE(
      sim().addFault(Json{{"method", "POST"}, {"path", "/1.3/network"}, {"action", "lose_reply"}}));
  auto net = svc.createNetwork(ctx, networkRequest());
  ASSERT_FALSE(net);
  EXPECT_TRUE(outcomeUnknown(net.error())) << net.error().message();
  EXPECT_EQ(SimEnv::sent("POST", "/1.3/network"), 1) << sim().requests().dump();
  EXPECT_EQ(sim().counts()["networks"], 1);

  // The connection after it works as before.
  auto again = svc.getZones(ctx);
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(Retry, ARetryAfterBeyondTheDeadlineEndsTheCallAtOnce) {
  Service svc = service();
  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/zone"}, {"retry_after", 3600}}));
  auto zones = svc.getZones(ctx);
  ASSERT_FALSE(zones);
  EXPECT_EQ(zones.error().status(), 429);
  EXPECT_EQ(SimEnv::sent("GET", "/1.3/zone"), 1);
}

TEST_F(Retry, TheReplyHeadersAreKept) {
  http::Client client;
  http::Request req;
  req.Method = "GET";
  req.URL = sim().baseURL() + "/1.3/zone";
  req.Headers = {"Authorization: Bearer test-token"};
  ASSERT_TRUE(sim().addFault(Json{{"path", "/1.3/zone"},
                                  {"status", 503},
                                  {"headers", Json{{"Retry-After", "7"}, {"X-Trace", "a b"}}}}));
  auto res = client.perform(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Status, 503);
  EXPECT_EQ(res->header("retry-after"), "7");
  EXPECT_EQ(res->header("X-TRACE"), "a b");
  EXPECT_EQ(res->header("X-Missing"), "");
}

TEST(RetryDelay, BackoffJitterAndRetryAfter) {
  RetryPolicy p{5, std::chrono::milliseconds(1000), std::chrono::milliseconds(8000)};
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(retryDelay(p, 0, std::nullopt, 1.0), ms(1000));
  EXPECT_EQ(retryDelay(p, 0, std::nullopt, 0.0), ms(500));
  EXPECT_EQ(retryDelay(p, 2, std::nullopt, 1.0), ms(4000));
  EXPECT_EQ(retryDelay(p, 3, std::nullopt, 0.5), ms(6000));
  EXPECT_EQ(retryDelay(p, 10, std::nullopt, 1.0), ms(8000));  // capped
  EXPECT_EQ(retryDelay(p, 0, ms(3000), 1.0), ms(3000));       // the header asks for more
  EXPECT_EQ(retryDelay(p, 3, ms(100), 1.0), ms(8000));        // the backoff is longer
}

TEST(RetryDelay, RetryAfterValues) {
  const std::time_t now = 1767225600;  // Thu, 01 Jan 2026 00:00:00 GMT
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(parseRetryAfter("2", now), ms(2000));
  EXPECT_EQ(parseRetryAfter(" 0 ", now), ms(0));
  EXPECT_EQ(parseRetryAfter("Thu, 01 Jan 2026 00:00:30 GMT", now), ms(30000));
  EXPECT_EQ(parseRetryAfter("Wed, 31 Dec 2025 23:00:00 GMT", now), ms(0));
  EXPECT_EQ(parseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(parseRetryAfter("soon", now), std::nullopt);
}

}  // namespace
}  // namespace upcloud::cloud
