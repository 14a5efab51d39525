#pragma once
// Small shell scripts that stand in for Java executables in tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// An executable /bin/sh script with the given body; returns its path as text.
std::string script(const std::filesystem::path& path, std::string_view body);

// A stand-in that answers "-version" like a Java of that major on standard error.
std::string fake_java(const std::filesystem::path& path, std::uint64_t major);

}  // namespace test_support
