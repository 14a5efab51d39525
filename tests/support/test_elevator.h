#pragma once
// The stand-in for the administrator prompt (tests/support/test-elevator).

#include <filesystem>

namespace test_support {

const std::filesystem::path& test_elevator();

}  // namespace test_support
