// The closing line of a run that stopped: what state.json records, in the
// order the deployment is made, and that running provision again continues.
#include "commands/recorded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "cloud/sim_env.h"
#include "core/state.h"

namespace upcloud {
namespace {

using namespace std::chrono_literals;

TEST(RecordedResources, NamesWhatTheStateRecords) {
  const std::string tail = " Run `upcloud provision` again to continue.";
  InfraState s;
  EXPECT_FALSE(recordsAnyResource(s));
  EXPECT_EQ(recordedResourcesLine(s), "Nothing is recorded in state.json yet." + tail);

  s.Zone = "fi-hel2";  // settings alone are no resource
  s.ObjectStorage.UUID = "os-1";
  EXPECT_TRUE(recordsAnyResource(s));
  EXPECT_EQ(recordedResourcesLine(s), "Recorded in state.json: object storage os-1." + tail);

  s.Network.UUID = "net-1";
  s.Hold.UUID = "hold-1";  // the appview's creation failed, the hold's did not
  EXPECT_EQ(recordedResourcesLine(s),
            "Recorded in state.json: object storage os-1, network net-1, hold hold-1." + tail);

  s.Appview.UUID = "app-1";
  s.LB.UUID = "lb-1";
  EXPECT_EQ(recordedResourcesLine(s),
            "Recorded in state.json: object storage os-1, network net-1, appview app-1, hold "
            "hold-1, load balancer lb-1." +
                tail);
}

TEST(RecordedResources, TheErrorKeepsItsCauseAndEndsWithTheLine) {
  InfraState s;
  s.Network.UUID = "net-1";
  Error cause("create LB: SIMULATED_FAILURE: Simulated failure. (400)", ErrorKind::Api);
  cause.withStatus(400);
  Error e = withRecordedResources(cause, s);
  EXPECT_EQ(e.message(),
            "create LB: SIMULATED_FAILURE: Simulated failure. (400)\n\nRecorded in state.json: "
            "network net-1. Run `upcloud provision` again to continue.");
  EXPECT_TRUE(e.is(ErrorKind::Api));
  EXPECT_EQ(e.status(), 400);
}

// The re-check of what the state records: every GET at once, the answers
// taken in the deployment's order. What the API no longer has is removed
// (one line each, the state saved); another failure stops it there, and
// what comes after it is left as it was.
class RecordedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SimEnv::prepare();
    std::filesystem::create_directories(sourceDir());
    (void)deleteState();
    sim::Json scenario = {
        {"servers", sim::Json::array({sim::Json{{"uuid", kAppview}, {"state", "maintenance"}},
                                      sim::Json{{"uuid", kHold}, {"state", "started"}}})},
        {"networks", sim::Json::array({sim::Json{{"uuid", kNetwork}, {"zone", "fi-hel2"}}})}};
    ASSERT_TRUE(test::SimEnv::sim().loadScenario(scenario));
    // The object storage and the load balancer are recorded but gone.
    state.ObjectStorage.UUID = "12000000-0000-4000-8000-00000000dead";
    state.Network.UUID = kNetwork;
    state.Appview.UUID = kAppview;
    state.Appview.PublicIP = "127.0.1.1";
    state.Hold.UUID = kHold;
    state.LB.UUID = "0aaaaaaa-0000-4000-8000-00000000dead";
  }
  void TearDown() override { (void)deleteState(); }

  static constexpr const char* kAppview = "00eeeeee-0000-4000-8000-000000000001";
  static constexpr const char* kHold = "00eeeeee-0000-4000-8000-000000000002";
  static constexpr const char* kNetwork = "03eeeeee-0000-4000-8000-000000000001";
  InfraState state;
  cloud::Context ctx = cloud::Context::withTimeout(60s);
};

TEST_F(RecordedCheck, AllAskedAtOnceTheAnswersTakenInOrder) {
  // Each GET held a second: as many as the client has connections arrive
  // before the first is done.
  auto& sim = test::SimEnv::sim();
  ASSERT_TRUE(sim.updateSettings(sim::Json{{"delay_ms", 1000}}));
  auto svc = test::SimEnv::service();
  ui::RecordingReporter out;
  std::map<Host, std::string> states;
  Status st;
  std::thread run([&] { st = confirmRecordedResources(ctx, svc, out, state, states); });
  const int atOnce = static_cast<int>(cloud::kMaxConnections);
  for (auto give = std::chrono::steady_clock::now() + 30s;
       sim.arrivals() < atOnce && std::chrono::steady_clock::now() < give;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(sim.arrivals(), atOnce);
  EXPECT_EQ(sim.requests().size(), 0u);
  run.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out.out(),
            "  object storage 12000000-0000-4000-8000-00000000dead no longer exists (deleted "
            "outside this tool): removed from state.json\n"
            "  load balancer 0aaaaaaa-0000-4000-8000-00000000dead no longer exists (deleted "
            "outside this tool): removed from state.json\n");
  EXPECT_TRUE(state.ObjectStorage.UUID.empty());
  EXPECT_TRUE(state.LB.UUID.empty());
  EXPECT_EQ(state.Network.UUID, kNetwork);
  EXPECT_EQ(state.Appview.PublicIP, "127.0.1.1");
  EXPECT_EQ(states,
            (std::map<Host, std::string>{{Host::Appview, "maintenance"}, {Host::Hold, "started"}}));
  auto saved = loadState();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->ObjectStorage.UUID.empty());
  EXPECT_TRUE(saved->LB.UUID.empty());
  EXPECT_EQ(saved->Hold.UUID, kHold);
  // One GET each.
  sim::Json log = test::SimEnv::sim().requests();
  ASSERT_EQ(log.size(), 5u) << log.dump();
  for (const auto& r : log) EXPECT_EQ(r["method"], "GET") << log.dump();
}

TEST_F(RecordedCheck, AFailureStopsItWhatComesAfterStaysRecorded) {
  ASSERT_TRUE(test::SimEnv::sim().addFault(sim::Json{
      {"method", "GET"}, {"path", std::string("/1.3/server/") + kHold}, {"status", 400}}));
  auto svc = test::SimEnv::service();
  ui::RecordingReporter out;
  std::map<Host, std::string> states;
  Status st = confirmRecordedResources(ctx, svc, out, state, states);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "confirm hold server: SIMULATED_FAILURE: Simulated failure. (400)");
  ASSERT_NE(st.error().find(ErrorKind::Api), nullptr);
  EXPECT_EQ(st.error().find(ErrorKind::Api)->status(), 400);
  // Before it: the object storage removed, the appview's state taken; after
  // it: the load balancer still recorded, nothing said of it.
  EXPECT_TRUE(state.ObjectStorage.UUID.empty());
  EXPECT_EQ(states, (std::map<Host, std::string>{{Host::Appview, "maintenance"}}));
  EXPECT_FALSE(state.LB.UUID.empty());
  EXPECT_EQ(out.out().find("load balancer"), std::string::npos) << out.out();
}

}  // namespace
}  // namespace upcloud
