/*
 * Returns a reference to one path, built on the first call.
 */
#include "tests/support/test_elevator.h"

namespace test_support {

const std::filesystem::path& test_elevator() {
  static const std::filesystem::path path = KESTROVE_TEST_ELEVATOR_SCRIPT;
  return path;
}

}  // namespace test_support
