// What a run that stops early leaves the operator with: the resources that
// exist and that state.json records, and that running provision again
// continues from there. Every way a run can stop before it is done (a
// failed step, an interrupt) ends with these lines.
#pragma once

#include <string>

#include "core/error.h"
#include "core/state.h"
#include "ui/reporter.h"

namespace upcloud {

// Whether the state records any resource (object storage, network, a
// server, the load balancer).
bool recordsAnyResource(const InfraState& state);

// The closing line: "Recorded in state.json: object storage <uuid>, network
// <uuid>, appview <uuid>, hold <uuid>, load balancer <uuid>. Run `upcloud
// provision` again to continue." (the resources the state records, in that
// order), or, with none recorded, "Nothing is recorded in state.json yet.
// Run `upcloud provision` again to continue."
std::string recordedResourcesLine(const InfraState& state);

// Shows the line "Recorded in state.json: <the same list>" ("nothing" when
// the state records none), for a run that says how to go on by itself (an
// interrupted one).
void reportRecorded(ui::Reporter& out, const InfraState& state);

// The error of a stopped provision run with that line after a blank line;
// the cause keeps its kind in the chain.
Error withRecordedResources(const Error& cause, const InfraState& state);

}  // namespace upcloud
