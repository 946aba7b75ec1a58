// One private set of sandboxed servers for a test binary, with its ssh/scp
// wrappers first on this process's PATH, so runSSH and scpFile reach them.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include <memory>
#include <string>

#include "harness/harness.h"

namespace upcloud::test {

class RemoteTest : public ::testing::Test {
 public:
  // Stops the servers once, when the binary ends (the suites share them).
  struct Stop : ::testing::Environment {
    void TearDown() override {
      delete harness_;
      harness_ = nullptr;
    }
  };

 protected:
  static void SetUpTestSuite() {
    if (harness_ != nullptr || startError_) return;
    auto h = Harness::start();
    if (!h) {
      startError_ = h.error();
      return;
    }
    harness_ = h->release();
    harness_->usePathInProcess();
  }
  void SetUp() override {
    if (harness_ == nullptr) {
      // Only a machine that cannot run the servers skips; a harness that
      // fails to start is a failure.
      if (startError_ && startError_->is(ErrorKind::NotFound))
        GTEST_SKIP() << startError_->message();
      FAIL() << (startError_ ? startError_->message() : "no harness");
    }
  }

  static Harness& harness() { return *harness_; }

  static inline Harness* harness_ = nullptr;
  static inline std::optional<Error> startError_;
};

// Registered once per binary that includes this header.
inline ::testing::Environment* const kRemoteTestStop =
    ::testing::AddGlobalTestEnvironment(new RemoteTest::Stop);

}  // namespace upcloud::test
