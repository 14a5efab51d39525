#include "core/services/backup/restore_staging.h"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/paths.h"
#include "core/base/uuid.h"
#include "core/game/versions/tree_removal.h"

namespace fs = std::filesystem;

namespace services::backup {
namespace {

// The names of the staging folders restores of this process hold now. A
// name is held before its folder exists, so a removal that reads the folder
// under the same lock never sees a fresh folder as left behind.
struct Held {
  std::mutex mutex;
  std::set<std::string> names;
};

Held& held() {
  static Held instance;
  return instance;
}

void remove_left_behind(const fs::path& root, const std::set<std::string>& in_use) {
  std::error_code error;
  std::vector<std::string> stale;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!in_use.contains(name)) stale.push_back(std::move(name));
  }
  // What can't go now goes with a later restore.
  for (const std::string& name : stale) (void)game::versions::remove_tree(root, name);
}

}  // namespace

Result<RestoreStaging> RestoreStaging::claim(const fs::path& root) {
  std::string name = base::new_uuid_v4();
  {
    std::lock_guard lock(held().mutex);
    remove_left_behind(root, held().names);
    held().names.insert(name);
  }
  RestoreStaging staging(root, std::move(name));
  std::error_code error;
  fs::create_directories(staging.path(), error);
  if (error) return fail(base::fs_error_text(error));
  return staging;
}

RestoreStaging::RestoreStaging(fs::path root, std::string name)
    : root_(std::move(root)), name_(std::move(name)), path_(root_ / name_) {}

RestoreStaging::RestoreStaging(RestoreStaging&& other) noexcept
    : root_(std::move(other.root_)),
      name_(std::exchange(other.name_, std::string())),
      path_(std::move(other.path_)) {}

RestoreStaging::~RestoreStaging() {
  if (name_.empty()) return;
  (void)game::versions::remove_tree(root_, name_);
  std::lock_guard lock(held().mutex);
  held().names.erase(name_);
}

}  // namespace services::backup
