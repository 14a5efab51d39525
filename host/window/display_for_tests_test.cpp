// Window tests need a display of their own: a test program started without
// one (as ctest starts it) runs itself again under tests/support/on-display.
// Listing the tests needs none.

#include "tests/support/display_for_tests.h"

namespace window {

namespace {

[[maybe_unused]] const bool on_display =
    test_support::run_on_own_display(KESTROVE_ON_DISPLAY_SCRIPT);

}  // namespace

}  // namespace window
