#pragma once
// The Java vendors' side of a runtime install: runtime archives whose "java"
// is a script answering "-version" like the real one, and the metadata
// service and mirror answering for this machine's Linux runtime.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/https_fake.h"

namespace test_support {

// The hosts a fake must serve for the vendors' metadata, downloads and mirrors.
const std::vector<std::string>& java_package_hosts();

// A script that reports a Java of that major on standard error.
std::string java_version_script(std::uint64_t major);

// A runtime archive written to `scratch`, its bytes; "java" at `java_at`
// (default: the macOS layout "jdk-<major>-jre/Contents/Home/bin/java").
std::string java_runtime_archive(const std::filesystem::path& scratch, std::uint64_t reported_major,
                                 std::string java_at = "");

struct OfferedJava {
  std::string metadata_url;
  std::string archive_url;
  // Where "java" lies inside the unpacked runtime folder.
  std::string java_in_runtime;
};

// Routes on `web` the metadata answer for this machine's Linux Java of
// `major` and its archive on the first mirror; the archive is built in
// `scratch`.
OfferedJava offer_linux_java(HttpsFake& web, const std::filesystem::path& scratch,
                             std::uint64_t major = 21);

}  // namespace test_support
