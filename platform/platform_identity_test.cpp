/*
 * Checks the identity values in two ways: the running machine's against what the uname tool
 * prints, and the two builders against a table of expected texts for both systems. The first test
 * needs a Linux machine with uname on its path; the second uses fixed inputs and gives the same
 * answer anywhere.
 */
#include "platform/platform_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace platform;

namespace {

std::string tool_output(const char* command) {
  // The pipe is closed with pclose, which also waits for the command. If popen fails, the pointer
  // is null, the loop does not run and the text stays empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command, "r"), ::pclose);
  std::string text;
  // fgets takes at most 255 characters at a time; longer output is joined piece by piece.
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
  return text;
}

}  // namespace

TEST(PlatformIdentity, ThisMachineIsReadAsTheSystemToolsPrintIt) {
  const PlatformIdentity& here = this_platform();
  EXPECT_EQ(here.rule_os, "linux");
  // uname ends its output with a newline. rule_arch is kept without one, so it is added here,
  // while os_version already carries its own.
  EXPECT_EQ(here.rule_arch + "\n", tool_output("uname -m"));
  EXPECT_EQ(here.os_version, tool_output("uname -r"));
  EXPECT_EQ(here.java_arch, java_arch_of(here.rule_arch));
  EXPECT_EQ(here.launch_script_suffix, ".sh");
  // Comparing addresses shows that both calls return the same object, not merely equal ones.
  EXPECT_EQ(&here, &this_platform()) << "read once";
}

TEST(PlatformIdentity, EachSystemAndProcessor) {
  struct Case {
    PlatformIdentity identity;
    std::string_view rule_os, rule_arch, natives_key, java_os, java_arch;
    bool first_thread;
    std::string_view platform_name;
    std::string_view launch_script_suffix = {};
    std::string_view update_arch = {};
  } cases[] = {
      {linux_identity("x86_64", "6.1.0\n"), "linux", "x86_64", "linux", "linux", "x64", false,
       "linux", ".sh", "x86_64"},
      {linux_identity("aarch64", "6.1.0\n"), "linux", "aarch64", "linux", "linux", "aarch64", false,
       "linux", ".sh", "aarch64"},
      {macos_identity("x86_64", "23.4.0\n"), "osx", "x86_64", "osx", "mac", "x64", true, "macos",
       ".command", "x86_64"},
      {macos_identity("arm64", "23.4.0\n"), "osx", "arm64", "osx", "mac", "aarch64", true, "macos",
       ".command", "x86_64"},
  };
  for (const auto& c : cases) {
    // Names the failing row, for example "osx arm64", since the checks below share their line
    // numbers across rows.
    SCOPED_TRACE(std::string(c.rule_os) + " " + std::string(c.rule_arch));
    EXPECT_EQ(c.identity.rule_os, c.rule_os);
    EXPECT_EQ(c.identity.rule_arch, c.rule_arch);
    EXPECT_EQ(c.identity.natives_key, c.natives_key);
    EXPECT_EQ(c.identity.java_os, c.java_os);
    EXPECT_EQ(c.identity.java_arch, c.java_arch);
    EXPECT_EQ(c.identity.jvm_first_thread, c.first_thread);
    EXPECT_EQ(c.identity.platform_name, c.platform_name);
    EXPECT_EQ(c.identity.launch_script_suffix, c.launch_script_suffix);
    EXPECT_EQ(c.identity.update_arch, c.update_arch);
    // The builders must pass the release through with its line end intact.
    EXPECT_EQ(c.identity.os_version.back(), '\n');
  }
  EXPECT_EQ(linux_identity("x86_64", "6.1.0\n").backup_protection,
            "Secret Service + device fingerprint; no hardware attestation");
  EXPECT_EQ(macos_identity("arm64", "23.4.0\n").backup_protection,
            "macOS Keychain + device fingerprint; no hardware attestation");
  EXPECT_EQ(java_arch_of("riscv64"), "riscv64") << "left for the package rule to refuse";
}
