/*
 * Puts a made-up Linux Java runtime on offer at an HttpsFake. The archive is built first, because
 * the metadata answer carries its SHA-256 and size, and the same bytes are then routed at the
 * mirror address. The caller gets back the two routed URLs and the place of java inside the
 * archive.
 */
#include "tests/support/java_package_fake.h"

#include "core/base/json.h"
#include "platform/platform_identity.h"
#include "tests/support/digests.h"
#include "tests/support/tar_gz.h"
#include "tests/support/temp_dir.h"

namespace test_support {

namespace fs = std::filesystem;

const std::vector<std::string>& java_package_hosts() {
  static const std::vector<std::string> hosts = {
      "api.adoptium.net", "github.com", "mirrors.tuna.tsinghua.edu.cn", "mirror.nju.edu.cn"};
  return hosts;
}

std::string java_version_script(std::uint64_t major) {
  // The shell's single quotes keep the inner double quotes in the output: major 21 prints openjdk
  // version "21.0.2" 2024-01-16.
  return "#!/bin/sh\necho 'openjdk version \"" + std::to_string(major) + ".0.2\" 2024-01-16' >&2\n";
}

std::string java_runtime_archive(const fs::path& scratch, std::uint64_t reported_major,
                                 std::string java_at) {
  if (java_at.empty())
    java_at = "jdk-" + std::to_string(reported_major) + "-jre/Contents/Home/bin/java";
  // Mode 0755 lets the unpacked script be run. The plist entry stays under "jdk/" whatever
  // `java_at` is.
  write_tar_gz(scratch,
               {{.name = java_at, .data = java_version_script(reported_major), .mode = 0755},
                {.name = "jdk/Contents/Info.plist", .data = "<plist/>"}});
  return read_file(scratch);
}

OfferedJava offer_linux_java(HttpsFake& web, const fs::path& scratch, std::uint64_t major) {
  const std::string arch = platform::this_platform().java_arch;
  const std::string number = std::to_string(major);
  OfferedJava offered;
  // Only the major agrees with what the script reports: for 21 the folder says 21.0.9+1, the
  // script 21.0.2.
  offered.java_in_runtime = "jdk-" + number + ".0.9+1-jre/bin/java";  // a Linux tree
  const std::string archive = java_runtime_archive(scratch, major, offered.java_in_runtime);
  offered.metadata_url = "https://api.adoptium.net/v3/assets/latest/" + number +
                         "/hotspot?architecture=" + arch +
                         "&image_type=jre&os=linux&vendor=eclipse";
  const std::string name =
      "OpenJDK" + number + "U-jre_" + arch + "_linux_hotspot_" + number + ".0.9_1.tar.gz";
  // "%2B" is the plus sign of the release tag, percent-encoded for the URL.
  const std::string latest_url = "https://github.com/adoptium/temurin" + number +
                                 "-binaries/releases/download/jdk-" + number + ".0.9%2B1/" + name;
  // An array of one object, with the four package fields nested under "binary" and "package".
  json::array answer{{{"binary",
                       {{"package",
                         {{"link", latest_url},
                          {"checksum", sha256_hex(archive)},
                          {"size", archive.size()},
                          {"name", name}}}}}}};
  web.route_url(offered.metadata_url, {FakeRoute{.body = json::compact(answer)}});
  offered.archive_url =
      "https://mirrors.tuna.tsinghua.edu.cn/Adoptium/" + number + "/jre/" + arch + "/linux/" + name;
  web.route_url(offered.archive_url, {FakeRoute{.body = archive}});
  return offered;
}

}  // namespace test_support
