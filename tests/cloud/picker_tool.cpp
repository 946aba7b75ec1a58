// Runs the zone and plan pickers the way the provision command does, against
// the API named by the environment, for the terminal and standard-input tests:
//   cloud_picker_tool [ZONE [PLAN]]
// prints "zone=<zone> plan=<plan>" or "Error: <text>" (exit status 1).
#include <cstdio>
#include <string>

#include "cloud/api.h"
#include "cloud/picker.h"

int main(int argc, char** argv) {
  using namespace upcloud;
  InfraConfig cfg;
  if (argc > 1) cfg.Zone = argv[1];
  if (argc > 2) cfg.Plan = argv[2];
  auto svc = cloud::newService("");
  if (!svc) {
    std::fprintf(stderr, "Error: %s\n", svc.error().message().c_str());
    return 1;
  }
  auto ctx = cloud::Context::withTimeout(std::chrono::seconds(900));
  auto st = cloud::resolveMissing(ctx, *svc, cfg);
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("zone=%s plan=%s\n", cfg.Zone.c_str(), cfg.Plan.c_str());
  return 0;
}
