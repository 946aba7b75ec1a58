// What state.json records, as the operator is told it when a run stops
// before its end.
#pragma once

#include "core/state.h"
#include "ui/reporter.h"

namespace upcloud {

// Whether the state records any resource.
bool recordsAnything(const InfraState& state);

// Shows one line naming every resource the state records, in creation
// order: "Recorded in state.json: object storage <uuid>, network <uuid>,
// appview server <uuid>, hold server <uuid>, load balancer <uuid>", or
// "Recorded in state.json: nothing".
void reportRecorded(ui::Reporter& out, const InfraState& state);

}  // namespace upcloud
