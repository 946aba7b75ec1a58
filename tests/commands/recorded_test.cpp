// The closing line of a run that stopped: what state.json records, in the
// order the deployment is made, and that running provision again continues.
#include "commands/recorded.h"

#include <gtest/gtest.h>

namespace upcloud {
namespace {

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

}  // namespace
}  // namespace upcloud
