// One simulator per test binary, and the environment that points the client
// at it. Tests in these binaries run one after another in one process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "cloud/api.h"
#include "simulator.h"

namespace upcloud::test {

class SimEnv {
 public:
  static sim::Simulator& sim() {
    static sim::Simulator* instance = [] {
      auto* s = new sim::Simulator(sim::Credentials{"test-token", "", ""});
      auto st = s->start();
      if (!st) {
        ADD_FAILURE() << st.error().message();
      }
      return s;
    }();
    return *instance;
  }

  // Resets the simulator and the environment: base URL to the simulator, no
  // credentials in the environment.
  static void prepare() {
    sim().reset();
    ::setenv("UPCLOUD_DEBUG_API_BASE_URL", sim().baseURL().c_str(), 1);
    ::unsetenv("UPCLOUD_TOKEN");
    ::unsetenv("UPCLOUD_USERNAME");
    ::unsetenv("UPCLOUD_PASSWORD");
  }

  // The requests logged with this method and path (trailing slash and query
  // left out).
  static int sent(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : sim().requests()) {
      std::string p = r.value("path", "");
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      if (r.value("method", "") == method && p == path) ++n;
    }
    return n;
  }

  static cloud::Service service(const std::string& token = "test-token") {
    auto svc = cloud::newService(token);
    if (!svc) {
      ADD_FAILURE() << svc.error().message();
      std::abort();
    }
    // Retries as in the tool, with pauses of a few milliseconds.
    svc->setRetryPolicy(cloud::RetryPolicy{cloud::RetryPolicy{}.MaxRetries,
                                           std::chrono::milliseconds(1),
                                           std::chrono::milliseconds(4)});
    return std::move(*svc);
  }
};

}  // namespace upcloud::test
