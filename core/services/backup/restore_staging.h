#pragma once
// A restore's staging folder under the data directory's "restore-staging".
// A restore stopped midway (the core killed, the machine off) leaves its
// folder there; the next restore removes every folder no restore of this
// process holds, so none is left forever and none in use is touched.

#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace services::backup {

class RestoreStaging {
 public:
  // Removes what stopped restores left under `root`, then makes a fresh
  // folder there, held until the object goes. The error is the system's text.
  static Result<RestoreStaging> claim(const std::filesystem::path& root);

  RestoreStaging(RestoreStaging&& other) noexcept;
  RestoreStaging& operator=(RestoreStaging&&) = delete;
  RestoreStaging(const RestoreStaging&) = delete;
  ~RestoreStaging();

  const std::filesystem::path& path() const { return path_; }

 private:
  RestoreStaging(std::filesystem::path root, std::string name);

  std::filesystem::path root_;
  std::string name_;
  std::filesystem::path path_;
};

}  // namespace services::backup
