/*
 * Takes one store through the outcomes of the read in turn: nothing stored, an identity stored,
 * and a read that fails.
 */
#include "app/own_identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/errors/test_store.h"

namespace nolvane::app {
namespace {

class OwnIdentityRead : public testing::ErrorsStoreTest {};

TEST_F(OwnIdentityRead, NoneStoredAndFailureInTheCallersWords) {
  using Result = expected<std::optional<std::string>, std::string>;
  EXPECT_EQ(stored_own_identity(*store_), Result(std::nullopt));
  const std::string identity = std::string(32, 'a') + "/desk";
  set_own_identity(identity);
  EXPECT_EQ(stored_own_identity(*store_), Result(identity));

  // Without its table the read itself fails, which must not pass for none; both calls below meet
  // this failure and differ only in the opening words.
  run("DROP TABLE own_identity", {});
  auto failed = stored_own_identity(*store_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("this device's identity could not be read: ")) << failed.error();
  failed = stored_own_identity(*store_, "the identity");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("the identity could not be read: ")) << failed.error();
}

}  // namespace
}  // namespace nolvane::app
