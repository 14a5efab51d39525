#pragma once
// The Terracotta of the tests: tests/support/fake_terracotta/terracotta.py,
// packed as a release archive and served over HTTPS, with a home folder of
// its own for its lock file (HOME points there while the lab lives) and a
// scenario that scripts what it answers.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/multiplayer/terracotta_component.h"
#include "tests/support/https_fake.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/tar_gz.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// The bytes write_tar_gz makes of `entries`.
std::string tar_gz_bytes(const std::vector<TarEntry>& entries);

class TerracottaLab {
 public:
  static constexpr std::string_view kHost = "releases.test";
  static constexpr std::string_view kUrl = "https://releases.test/v0.4.2/terracotta-test.tar.gz";
  static constexpr std::string_view kExecutable = "terracotta-test";

  // Serves `release()` at kUrl; every other host is left alone.
  TerracottaLab();
  ~TerracottaLab();
  TerracottaLab(const TerracottaLab&) = delete;
  TerracottaLab& operator=(const TerracottaLab&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& data() const { return data_.path(); }
  HttpsFake& server() { return *server_; }

  // The fake's program text, and the archive served at first, which holds
  // it at its top level as kExecutable.
  static std::string script();
  const std::string& release() const { return release_; }
  // The manifest that pins `archive` (default: the lab's release) holding
  // `executable` (default: the script) as kExecutable.
  multiplayer::terracotta::Manifest manifest() const;
  static multiplayer::terracotta::Manifest manifest_of(std::string_view archive,
                                                       std::string_view executable);
  // Serves other bytes at kUrl instead.
  void serve(FakeRoute route);

  // The scenario the next started fake reads (a JSON object's text).
  void scenario(std::string_view json) const;
  // The paths and queries the fakes answered so far, in order.
  std::vector<std::string> requests() const;
  // The id of the last fake that published its port; of the child the
  // "leave-child" fault started.
  std::optional<pid_t> fake_pid() const;
  std::optional<pid_t> fake_child_pid() const;

 private:
  std::string release_;
  TempDir home_;
  TempDir data_;
  ScopedVariable home_variable_;
  std::unique_ptr<HttpsFake> server_;
  std::unique_ptr<TestEndpoints> endpoints_;
};

}  // namespace test_support
