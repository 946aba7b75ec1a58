/*
 * Checks that an error keeps its kind, status and code while callers add context to its message.
 * Three small functions pass one failure upwards, by wrapping and by early return, and the tests
 * then inspect the resulting chain.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace upcloud {
namespace {

Result<int> leaf() { return fail("deadline exceeded", ErrorKind::DeadlineExceeded); }

Result<int> middle() {
  auto v = leaf();
  if (!v) return failWrap(v.error(), "create LB: {}");
  return *v;
}

Status top() {
  // On failure the macro returns from here with the error of middle(), so the success return is
  // never reached in this test.
  UC_TRY_ASSIGN(int v, middle());
  (void)v;
  return {};
}

TEST(Error, WrapKeepsTheCauseAndItsKind) {
  auto st = top();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "create LB: deadline exceeded");
  EXPECT_TRUE(st.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(st.error().is(ErrorKind::NotFound));
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "deadline exceeded");
}

TEST(Error, WrapPlacesTheCauseInTheLastField) {
  Error cause("gone", ErrorKind::NotFound);
  // The braces inside the path argument must stay literal; only the format's own last field
  // receives "gone".
  EXPECT_EQ(wrap(cause, "read SSH public key {}: {}", "/k{}.pub").message(),
            "read SSH public key /k{}.pub: gone");
  EXPECT_EQ(wrap(cause, "read state.json: {} (run 'provision' first)").message(),
            "read state.json: gone (run 'provision' first)");
}

TEST(Error, DetailsTravelWithTheError) {
  Error e = Error("SERVER_NOT_FOUND: The server x does not exist. (404)", ErrorKind::Api)
                .withStatus(404)
                .withCode("SERVER_NOT_FOUND");
  Error outer = wrap(e, "get server: {}");
  // The status and code were set on the inner error, so the lookup has to reach through the
  // wrapper.
  const Error* api = outer.find(ErrorKind::Api);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status(), 404);
  EXPECT_EQ(api->code(), "SERVER_NOT_FOUND");
}

}  // namespace
}  // namespace upcloud
