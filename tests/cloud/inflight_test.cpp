// Several requests of one client in flight at once: each on a connection of
// its own (up to kMaxConnections, one more waits for a free one), each with
// its own retries, deadline, outcome and debug line, whatever happens to the
// others beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/api.h"
#include "cloud/http.h"
#include "sim_env.h"
#include "ui/reporter.h"

namespace upcloud::cloud {
namespace {

using sim::Json;
using test::SimEnv;
using namespace std::chrono_literals;

constexpr const char* kServerUUID = "00dddddd-0000-4000-8000-000000000001";
constexpr const char* kUnknownServer = "00dddddd-0000-4000-8000-00000000dead";

class InFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    SimEnv::prepare();
    Json server = Json{{"uuid", kServerUUID}, {"state", "started"}, {"title", "s"}};
    ASSERT_TRUE(sim().loadScenario(Json{{"servers", Json::array({server})}}));
  }
  void TearDown() override { ui::setDebugStream(nullptr); }
  sim::Simulator& sim() { return SimEnv::sim(); }

  // Whether done() holds within a generous time (it is expected at once).
  static bool eventually(const std::function<bool()>& done) {
    for (auto give = std::chrono::steady_clock::now() + 30s;
         !done() && std::chrono::steady_clock::now() < give;) {
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  Context ctx = Context::withTimeout(60s);
};

// Each request held a second by the simulator: the first kMaxConnections
// calls from as many threads arrive before any of them is done; one call
// more goes out only once one of them is done (its connection is free).
TEST_F(InFlight, UpToTheConnectionLimitAtOnceThenOneMoreWhenOneIsFree) {
  ASSERT_TRUE(sim().updateSettings(Json{{"delay_ms", 1000}}));
  Service svc = SimEnv::service();
  const int limit = static_cast<int>(kMaxConnections);
  std::vector<int> zones(limit + 1, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < limit; ++i) {
    callers.emplace_back([&, i] {
      auto z = svc.getZones(ctx);
      zones[i] = z ? static_cast<int>(z->size()) : 0;
    });
  }
  ASSERT_TRUE(eventually([&] { return sim().arrivals() == limit; }));
  EXPECT_EQ(sim().requests().size(), 0u) << "a request was done before the last one arrived";
  callers.emplace_back([&] {
    auto z = svc.getZones(ctx);
    zones[limit] = z ? static_cast<int>(z->size()) : 0;
  });
  ASSERT_TRUE(eventually([&] { return sim().arrivals() == limit + 1; }));
  // The simulator logs a request before it replies: the one more went out
  // after a reply came back.
  EXPECT_GE(sim().requests().size(), 1u);
  for (auto& t : callers) t.join();
  for (int n : zones) EXPECT_GT(n, 0);
  EXPECT_EQ(SimEnv::sent("GET", "/1.3/zone"), limit + 1);
}

// Calls beside each other, each meeting its own trouble: a retried 500, a
// dropped connection, a POST whose reply is lost, a 404, a deadline that
// passes; and one without any. Each ends as it would alone, with its own
// reply, its own number of requests and one debug line per attempt.
TEST_F(InFlight, EachCallRetriesFailsAndEndsOnItsOwn) {
  ui::RecordingReporter rec;
  rec.setDebug(true);
  ui::setDebugStream(&rec);
  ASSERT_TRUE(sim().updateSettings(Json{{"delay_ms", 100}}));
  ASSERT_TRUE(sim().addFault(Json::array({
      Json{{"method", "GET"}, {"path", "/1.3/zone"}, {"status", 500}, {"times", 2}},
      Json{{"method", "GET"}, {"path", "/1.3/storage/template"}, {"action", "drop"}},
      Json{{"method", "POST"}, {"path", "/1.3/network"}, {"action", "lose_reply"}},
      Json{{"method", "GET"}, {"path", "/1.3/price"}, {"delay_ms", 3000}},
  })));
  Service svc = SimEnv::service();

  Result<std::vector<Zone>> zones = fail(Error("not called"));
  Result<std::vector<Plan>> plans = fail(Error("not called"));
  Result<std::vector<Storage>> templates = fail(Error("not called"));
  Result<Network> network = fail(Error("not called"));
  Result<ServerDetails> known = fail(Error("not called"));
  Result<ServerDetails> unknown = fail(Error("not called"));
  Result<std::vector<ZonePrices>> prices = fail(Error("not called"));
  IPNetwork ipn;
  ipn.Address = "10.0.1.0/24";
  const CreateNetworkRequest netRequest{"n", "fi-hel2", {ipn}, {}};
  const Context shortDeadline = Context::withTimeout(1500ms);
  std::vector<std::function<void()>> calls = {
      [&] { zones = svc.getZones(ctx); },
      [&] { plans = svc.getPlans(ctx); },
      [&] { templates = svc.getTemplates(ctx); },
      [&] { network = svc.createNetwork(ctx, netRequest); },
      [&] { known = svc.getServerDetails(ctx, kServerUUID); },
      [&] { unknown = svc.getServerDetails(ctx, kUnknownServer); },
      [&] { prices = svc.getPrices(shortDeadline); },
  };
  std::vector<std::thread> threads;
  for (auto& call : calls) threads.emplace_back(call);
  for (auto& t : threads) t.join();

  ASSERT_TRUE(zones) << zones.error().message();
  EXPECT_FALSE(zones->empty());
  EXPECT_EQ(SimEnv::sent("GET", "/1.3/zone"), 3);
  ASSERT_TRUE(plans) << plans.error().message();
  EXPECT_FALSE(plans->empty());
  EXPECT_FALSE(plans->front().Name.empty());
  EXPECT_EQ(SimEnv::sent("GET", "/1.3/plan"), 1);
  ASSERT_TRUE(templates) << templates.error().message();
  EXPECT_FALSE(templates->empty());
  EXPECT_EQ(SimEnv::sent("GET", "/1.3/storage/template"), 2);

  ASSERT_FALSE(network);
  EXPECT_TRUE(outcomeUnknown(network.error())) << network.error().message();
  EXPECT_EQ(SimEnv::sent("POST", "/1.3/network"), 1);
  EXPECT_EQ(sim().counts()["networks"], 1);

  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known->UUID, kServerUUID);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status(), 404) << unknown.error().message();
  EXPECT_NE(unknown.error().message().find(kUnknownServer), std::string::npos)
      << unknown.error().message();
  EXPECT_EQ(SimEnv::sent("GET", std::string("/1.3/server/") + kServerUUID), 1);
  EXPECT_EQ(SimEnv::sent("GET", std::string("/1.3/server/") + kUnknownServer), 1);

  ASSERT_FALSE(prices);
  EXPECT_TRUE(prices.error().is(ErrorKind::DeadlineExceeded)) << prices.error().message();

  // One whole debug line per attempt, none mixed into another; the price
  // list's attempt (cut short by its deadline) has a line of its own too.
  const std::string lines = rec.err();
  auto count = [&](const std::string& pattern) {
    const std::regex line("debug: api " + pattern + ": [^\n]*\n");
    return std::distance(std::sregex_iterator(lines.begin(), lines.end(), line),
                         std::sregex_iterator());
  };
  EXPECT_EQ(count("GET /1.3/zone"), 3) << lines;
  EXPECT_EQ(count("GET /1.3/plan"), 1) << lines;
  // The dropped GET is sent again by the client, or, when it went out on a
  // kept-alive connection, by libcurl itself within the one attempt.
  const auto templateLines = count("GET /1.3/storage/template");
  EXPECT_TRUE(templateLines == 1 || templateLines == 2) << lines;
  EXPECT_EQ(count("POST /1.3/network/?"), 1) << lines;
  EXPECT_EQ(count("GET /1.3/server/[0-9a-f-]+"), 2) << lines;
  EXPECT_EQ(count("GET /1.3/price"), 1) << lines;
  EXPECT_EQ(count("[A-Z]+ [^ :]+"), 8 + templateLines) << lines;
}

// The pool itself: clients handed out up to its size, the one given back
// last first; a lease beyond them waits until one is given back, or ends
// empty at its time limit.
TEST(HttpPool, LeasesUpToItsSizeAndWaitsForOneGivenBack) {
  using Clock = http::Pool::Clock;
  http::Pool pool(2);
  std::optional<http::Pool::Lease> a = pool.lease(Clock::time_point::max());
  std::optional<http::Pool::Lease> b = pool.lease(Clock::time_point::max());
  ASSERT_TRUE(a && b);
  EXPECT_NE(&**a, &**b);
  EXPECT_EQ(pool.leased(), 2u);
  EXPECT_FALSE(pool.lease(Clock::now() + 20ms)) << "a third client beyond the size";

  const http::Client* given = &**b;
  b.reset();
  std::optional<http::Pool::Lease> again = pool.lease(Clock::now());
  ASSERT_TRUE(again);
  EXPECT_EQ(&**again, given) << "not the client given back last";

  // A waiting lease gets the client given back meanwhile.
  std::atomic<const http::Client*> got{nullptr};
  std::thread waiter([&] {
    auto l = pool.lease(Clock::time_point::max());
    got = &**l;
  });
  const http::Client* first = &**a;
  a.reset();
  waiter.join();
  EXPECT_EQ(got.load(), first);
  EXPECT_EQ(pool.leased(), 1u);
}

}  // namespace
}  // namespace upcloud::cloud
