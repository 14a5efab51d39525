#pragma once
// What major version a Java executable reports, and where the executable of
// an unpacked runtime lies.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace game::java {

inline constexpr std::string_view kNoExecutable = "Java 压缩包中缺少可执行文件";
inline constexpr std::chrono::seconds kProbeLimit{5};

// Runs "<program> -version" and reads the major version from its standard
// error; 0 when the program cannot be run, fails, hangs past the limit or
// prints no version.
std::uint64_t probe_major(const std::string& program);
boost::asio::awaitable<std::uint64_t> major(std::string program);

// The major in a "-version" text: `version "(?:1\.)?(\d+)`, 0 without one.
std::uint64_t major_in_version_text(std::string_view text);

// "<folder>/bin/java" of the folder or of a real folder up to five levels
// below it, first found in listing order.
Result<std::filesystem::path> executable(const std::filesystem::path& folder);
std::optional<std::filesystem::path> executable_walk(const std::filesystem::path& folder,
                                                     unsigned depth);

}  // namespace game::java
