#pragma once
// Official-style loader installer jars for tests, built with javac and jar
// at test time. Run as "java -jar installer.jar --installClient ROOT", the
// installer prints to both streams and then does what its behaviour says.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace test_support {

struct LoaderInstaller {
  enum class Behaviour {
    install,       // copies its payload under ROOT and exits 0
    exit_quietly,  // writes nothing, exits 0
    fail,          // prints 100,000 bytes on each stream, exits 1
    hang,          // starts a child sharing its output (pid in ROOT/child.pid) and waits forever
  };
  Behaviour behaviour = Behaviour::install;
  // Files (path relative to ROOT, content) the install copies.
  std::map<std::string, std::string> payload;
  // The archive's own descriptions of the version it installs; either may be absent.
  std::optional<std::string> version_json;
  std::optional<std::string> install_profile_json;
};

// The installer jar's bytes.
std::string build_loader_installer(const LoaderInstaller& installer);

}  // namespace test_support
