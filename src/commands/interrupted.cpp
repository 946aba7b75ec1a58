// The end of a run that was interrupted (core/interrupt.h): the steps have
// stopped at a safe point, so everything created so far is recorded.
#include "commands/common.h"
#include "commands/recorded.h"
#include "commands/run.h"
#include "core/interrupt.h"

namespace upcloud {

Status finishInterrupted(RunContext& run) {
  if (run.Loaded) {
    // Every creation was saved at once; saving again only makes sure. A
    // state that records nothing is not written, so an interrupted first
    // run leaves no state file behind.
    if (recordsAnyResource(run.State)) {
      recordLearnedHostKeys(run.State);
      if (auto st = saveState(run.State); !st) {
        run.Out.warning("  WARNING: {}", st.error().message());
      }
    }
    run.Out.blank();
    reportRecorded(run.Out, stateOnDisk().value_or(run.State));
  }
  return fail(interruptedError());
}

}  // namespace upcloud
