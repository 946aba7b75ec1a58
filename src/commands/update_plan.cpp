// What an update run would do: the plan a real run carries out
// (update::decide, update::planOf), worked out from the state and the one
// read session of each target's server, and shown instead of acted on.
#include <fmt/format.h>

#include "commands/common.h"
#include "commands/companions.h"
#include "commands/deploy.h"
#include "commands/plan.h"
#include "commands/preflight.h"
#include "commands/update.h"
#include "core/strings.h"
#include "remote/sync.h"
#include "render/render.h"

namespace upcloud {

Result<bool> planUpdate(const UpdateOptions& options, ui::Reporter& out) {
  ui::DeferredReporter quiet(out);
  update::Run r(options, quiet);
  // clang-format off
  static constexpr Step<update::Run> kSteps[] = {
      {"lock",      lockRun<update::Run>},
      {"load",      update::load},
      {"preflight", update::preflight},
  };
  // clang-format on
  UC_TRY(runSteps<update::Run>(r, kSteps));

  // The switches as the run would make them, in this run's state only.
  for (const ServiceRow* row : requestedCompanions(options.WithScanner, options.WithLabeler)) {
    if (row->enabledIn(r.State)) continue;
    r.State.*row->Switch = true;
    r.SwitchedOn.push_back(row);
    if (row == &kScannerService && r.State.ScannerSecret.empty()) {
      r.SecretGenerated = true;
      // A stand-in for the secret the run would generate.
      r.State.ScannerSecret = std::string(64, '0');
    }
  }
  UC_TRY(update::selectTargets(r));
  // The plan the run would carry out, from the same reads.
  UC_TRY(update::decide(r));
  plan::Plan p = update::planOf(r, r.Decided);
  plan::showPlan(out, p);
  return p.changes();
}

}  // namespace upcloud
