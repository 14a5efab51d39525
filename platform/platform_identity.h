#pragma once
// What the game's version files, the Java vendors and the launcher's callers
// call the system the core runs on. Everything that depends on the operating
// system or the processor reads it from here, so the Linux build fetches,
// unpacks and starts Linux natives and Java runtimes, and the macOS values
// stay one value of the same shape.

#include <span>
#include <string>
#include <string_view>

namespace platform {

struct PlatformIdentity {
  // `os.name` of version-file rules: "linux", "osx".
  std::string_view rule_os;
  // The processor name `os.arch` patterns are searched in: "x86_64",
  // "aarch64" (Linux) or "arm64" (macOS).
  std::string rule_arch;
  // The release text `os.version` patterns are searched in.
  std::string os_version;
  // The member of a library's `natives` object that names this system's
  // native-jar classifier: "linux", "osx".
  std::string_view natives_key;
  // Java runtime packages: the OS of the rows and metadata queries this
  // system asks for ("linux", "mac"), and its processor ("x64", "aarch64").
  std::string_view java_os;
  std::string java_arch;
  // Package OS texts the package rule lets through.
  std::span<const std::string_view> java_package_oses;
  // The JVM has to run the game's window on its first thread (macOS only;
  // other JVMs refuse the flag that asks for it).
  bool jvm_first_thread = false;
  // The system's name in answers to callers: "linux", "macos".
  std::string_view platform_name;
  // The ending of a script a player starts from the file manager: ".command"
  // (macOS opens these in Terminal) or ".sh" (Linux). Either is written with
  // its owner's run bit.
  std::string_view launch_script_suffix;
  // The processor the launcher's own update feed is asked for: the machine's
  // name on Linux, "x86_64" on macOS (the only build there).
  std::string update_arch;
  // The desktop host's main executable in the application bundle, the one
  // that may be started again after an update.
  std::string_view host_program = "vantlock";
  // The core's executable at the top of an update package.
  std::string_view core_program = "kestrove-quon-core";
  // How the cloud backup's device secret is kept, in the words the backup
  // device answer gives the player.
  std::string_view backup_protection;
  // Where the system's lsof lies.
  std::string_view lsof_program;
  // The application bundle layout the Dock repair holds the running program
  // to: the executable's folder inside the bundle, the folder under which
  // mounted volumes appear and the path component of a translocated copy.
  // Linux has no main bundle; the bundles that stand in for one in tests and
  // the probe take the same layout.
  std::string_view bundle_executable_folder;
  std::string_view mounted_volumes_folder;
  std::string_view translocation_component;
  // The folders of the system's own programs, which only the administrator
  // can change: what runs as administrator is taken from these alone.
  std::span<const std::string_view> system_program_folders;
  // The file name of the legacy window module, found beside the core.
  std::string_view legacy_shell_module;
  // The launcher folder's programs and modules besides the core, as paths
  // inside it: the stub, the desktop host, the Touch Bar module, the legacy
  // window module and the web process module in its folder.
  std::span<const std::string_view> bundle_programs;
};

// The running system, read once per process.
const PlatformIdentity& this_platform();

// Linux on `machine` (the kernel's processor name, as `uname -m` prints it)
// with `release` as `uname -r` prints it.
PlatformIdentity linux_identity(std::string_view machine, std::string release);

// macOS on `machine` ("x86_64" for the x86-64 build, also under
// translation on Apple silicon) with `release` as `uname -r` prints it.
PlatformIdentity macos_identity(std::string_view machine, std::string release);

// The Java vendors' name for a processor: "x64" for x86-64, "aarch64" for
// 64-bit ARM; any other name as it stands.
std::string java_arch_of(std::string_view machine);

}  // namespace platform
