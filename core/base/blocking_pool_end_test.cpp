// Joins the shared blocking pool when the tests are done: its threads then
// end (and free their OpenSSL thread state) before the leak check runs.
#include <gtest/gtest.h>

#include "core/base/runtime.h"

namespace base {

namespace {
class BlockingPoolEnd : public testing::Environment {
 public:
  void TearDown() override { base::blocking_pool().join(); }
};
const auto* const kRegistered = testing::AddGlobalTestEnvironment(new BlockingPoolEnd);
}  // namespace

}  // namespace base
