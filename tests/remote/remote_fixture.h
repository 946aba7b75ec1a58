// One private set of sandboxed servers for a test binary, with its ssh/scp
// wrappers first on this process's PATH, so runSSH and scpFile reach them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness/harness.h"

namespace upcloud::test {

class RemoteTest : public ::testing::Test {
 public:
  // Stops the servers once, when the binary ends (the suites share them);
  // registered by one of the binary's files.
  struct Stop : ::testing::Environment {
    void TearDown() override {
      delete harness_;
      harness_ = nullptr;
    }
  };

 protected:
  static void SetUpTestSuite() {
    if (harness_ != nullptr || skipReason_ != nullptr) return;
    auto h = Harness::start();
    if (!h) {
      skipReason_ = new std::string(h.error().message());
      return;
    }
    harness_ = h->release();
    harness_->usePathInProcess();
  }
  void SetUp() override {
    if (harness_ == nullptr) GTEST_SKIP() << (skipReason_ != nullptr ? *skipReason_ : "no harness");
  }

  static Harness& harness() { return *harness_; }

  static inline Harness* harness_ = nullptr;
  static inline std::string* skipReason_ = nullptr;
};

}  // namespace upcloud::test
