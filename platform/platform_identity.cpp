/*
 * Builds the Linux and macOS PlatformIdentity values from a processor name and a release text.
 * Neither builder asks the running system anything, so both can be called on either one, and a
 * test can check them side by side. The fixed texts and tables are held as views of static data;
 * only the texts taken or derived from the arguments, and the update processor, are strings of
 * their own.
 */
#include "platform/platform_identity.h"

namespace platform {

namespace {

// The identities keep spans over the tables below, so these must live as long as the program; a
// table local to a builder would leave its span dangling.
constexpr std::string_view kLinuxPackageOses[] = {"linux"};
// The macOS build's table also carries Windows rows; the rule has always
// let them through, and nothing selects them.
constexpr std::string_view kMacPackageOses[] = {"mac", "windows"};
constexpr std::string_view kSystemProgramFolders[] = {"/usr/bin", "/bin"};
constexpr std::string_view kLinuxBundlePrograms[] = {
    "vantlock", "kestrove-quon", "libkestrove_touchbar.so", "libkestrove_legacy_shell.so",
    "kestrove-web-process/libkestrove_web_process.so"};
constexpr std::string_view kMacBundlePrograms[] = {
    "vantlock", "kestrove-quon", "libkestrove_touchbar.dylib", "libkestrove_legacy_shell.dylib",
    "kestrove-web-process/libkestrove_web_process.dylib"};

}  // namespace

// Linux and macOS name 64-bit ARM differently, so both spellings are accepted. The comparison is
// exact, and an empty name comes back empty.
std::string java_arch_of(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "aarch64";
  return std::string(machine);
}

// The designated initializers have to follow the order in which the struct declares its members.
// host_program and core_program are not set here and keep the struct's defaults.
PlatformIdentity linux_identity(std::string_view machine, std::string release) {
  return {.rule_os = "linux",
          .rule_arch = std::string(machine),
          .os_version = std::move(release),
          .natives_key = "linux",
          .java_os = "linux",
          .java_arch = java_arch_of(machine),
          .java_package_oses = kLinuxPackageOses,
          .jvm_first_thread = false,
          .platform_name = "linux",
          .launch_script_suffix = ".sh",
          .update_arch = std::string(machine),
          .backup_protection = "Secret Service + device fingerprint; no hardware attestation",
          .lsof_program = "/usr/bin/lsof",
          .bundle_executable_folder = "Contents/MacOS",
          .mounted_volumes_folder = "/Volumes",
          .translocation_component = "AppTranslocation",
          .system_program_folders = kSystemProgramFolders,

          .legacy_shell_module = "libkestrove_legacy_shell.so",
          .bundle_programs = kLinuxBundlePrograms};
}

// The processor can appear under three names here: "arm64" gives rule_arch "arm64" and java_arch
// "aarch64", while update_arch stays "x86_64" whatever the machine is.
PlatformIdentity macos_identity(std::string_view machine, std::string release) {
  return {.rule_os = "osx",
          .rule_arch = std::string(machine),
          .os_version = std::move(release),
          .natives_key = "osx",
          .java_os = "mac",
          .java_arch = java_arch_of(machine),
          .java_package_oses = kMacPackageOses,
          .jvm_first_thread = true,
          .platform_name = "macos",
          .launch_script_suffix = ".command",
          .update_arch = "x86_64",
          .backup_protection = "macOS Keychain + device fingerprint; no hardware attestation",
          .lsof_program = "/usr/sbin/lsof",
          .bundle_executable_folder = "Contents/MacOS",
          .mounted_volumes_folder = "/Volumes",
          .translocation_component = "AppTranslocation",
          .system_program_folders = kSystemProgramFolders,

          .legacy_shell_module = "libkestrove_legacy_shell.dylib",
          .bundle_programs = kMacBundlePrograms};
}

}  // namespace platform
