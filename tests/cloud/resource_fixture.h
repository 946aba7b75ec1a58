// The simulator these tests run against (one per test binary, reset before
// every test), the client pointed at it, and helpers for the request log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "cloud/context.h"
#include "simulator.h"

namespace upcloud::test {

using Json = nlohmann::ordered_json;

// Retries as in the tool, with pauses of a few milliseconds: tests count
// requests, not time.
inline constexpr cloud::RetryPolicy kTestRetries{
    cloud::RetryPolicy{}.MaxRetries, std::chrono::milliseconds(1), std::chrono::milliseconds(4)};

class ResourceTest : public ::testing::Test {
 protected:
  static sim::Simulator& simulator() {
    static sim::Simulator* instance = [] {
      auto* s = new sim::Simulator(sim::Credentials{"test-token", "", ""});
      if (auto st = s->start(); !st) ADD_FAILURE() << st.error().message();
      return s;
    }();
    return *instance;
  }

  void SetUp() override {
    simulator().reset();
    ::setenv("UPCLOUD_DEBUG_API_BASE_URL", simulator().baseURL().c_str(), 1);
    auto s = cloud::newService("test-token");
    ASSERT_TRUE(s) << s.error().message();
    svc.emplace(std::move(*s));
    svc->setRetryPolicy(kTestRetries);
  }

  // Loads a scenario; parts it leaves out keep the defaults.
  void scenario(const Json& s) {
    auto st = simulator().loadScenario(s);
    ASSERT_TRUE(st) << st.error().message();
  }

  void fault(const Json& f) {
    auto st = simulator().addFault(f);
    ASSERT_TRUE(st) << st.error().message();
  }

  Json log() const { return simulator().requests(); }
  Json resources() const { return simulator().resources(); }

  // The log entries of one method and exact path (as sent, without query).
  Json requestsTo(const std::string& method, const std::string& path) const {
    Json out = Json::array();
    for (const auto& e : log()) {
      if (e["method"] == method && e["path"] == path) out.push_back(e);
    }
    return out;
  }

  // "METHOD PATH" of every logged request, oldest first.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& e : log()) {
      out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
    }
    return out;
  }

  // The "DELETE PATH" calls among them.
  std::vector<std::string> deletes() const {
    std::vector<std::string> out;
    for (auto& call : calls()) {
      if (call.rfind("DELETE ", 0) == 0) out.push_back(std::move(call));
    }
    return out;
  }

  cloud::Context ctx = cloud::Context::withTimeout(std::chrono::seconds(60));
  std::optional<cloud::Service> svc;
};

// Compares JSON values regardless of object key order (array order counts).
inline ::testing::AssertionResult sameJson(const Json& actual, const Json& expected) {
  auto a = nlohmann::json::parse(actual.dump());
  auto e = nlohmann::json::parse(expected.dump());
  if (a == e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\n  actual:   " << a.dump() << "\n  expected: " << e.dump();
}

// A syntactically valid public key the simulator accepts.
inline constexpr const char* kTestSSHKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk3bU9yZXNvdXJjZXNUZXN0S2V5 operator@workstation";

}  // namespace upcloud::test
