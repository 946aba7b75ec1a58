#include "commands/common.h"

#include <fmt/format.h>

#include "render/render.h"

namespace upcloud {

Status saveOrStop(const InfraState& state, const std::string& created) {
  auto st = saveState(state);
  if (st) return {};
  if (!created.empty()) {
    fmt::print("  WARNING: {} was created but could not be recorded in state.json\n", created);
  }
  return failWrap(st.error(), "save state: {}");
}

Status ensureScannerSecret(InfraState& state) {
  if (!state.ScannerSecret.empty()) return {};
  auto secret = generateScannerSecret();
  if (!secret) return failWrap(secret.error(), "generate scanner secret: {}");
  state.ScannerSecret = *secret;
  fmt::print("Generated scanner shared secret\n");
  return {};
}

}  // namespace upcloud
