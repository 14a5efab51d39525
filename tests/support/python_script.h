#pragma once
// Runs a short python3 program, for fixtures the standard library makes
// best (ZIPs from `zipfile`, hand-patched bytes).

#include <string_view>

namespace test_support {

// True when `python3 -c CODE` exits with status 0.
bool run_python(std::string_view code);

}  // namespace test_support
