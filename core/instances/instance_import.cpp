/*
 * Lists the versions in a chosen game folder and registers one of them as an unmanaged instance.
 * scan_import and import_instance only carry their arguments to scan_core and import_core on the
 * blocking pool. Both cores start from the folder's canonical path, and import_core resolves the
 * version itself, so it needs no earlier scan.
 */
#include "core/instances/instance_import.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/base/wall_clock.h"
#include "core/game/versions/path_display.h"
#include "core/game/versions/version_files.h"
#include "core/state/app_state.h"
#include "core/worlds/external_instances/loader.h"

namespace fs = std::filesystem;

namespace instances {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

boost::asio::awaitable<Result<json::value>> scan_import(std::string path) {
  auto work = [path = std::move(path)] { return scan_core(path); };
  co_return co_await base::blocking(std::move(work));
}

boost::asio::awaitable<Result<state::Instance>> import_instance(state::AppState& state,
                                                                std::string path,
                                                                std::string version,
                                                                std::string name) {
  // The lambda is mutable so that its strings can be moved on; in a const one, std::move would
  // only copy them. `state` is held by reference and must outlive the work.
  auto work = [&state, path = std::move(path), version = std::move(version),
               name = std::move(name)]() mutable {
    return import_core(state, std::move(path), std::move(version), std::move(name));
  };
  co_return co_await base::blocking(std::move(work));
}

Result<json::value> scan_core(const std::string& path) {
  std::error_code error;
  const fs::path folder = fs::canonical(fs::path(path), error);
  if (error) return fail(std::string(kImportFolderUnreadable));
  const fs::path versions = folder / "versions";
  // With an error code this returns false instead of throwing, so a missing or unreadable
  // `versions` gets the same message as a plain file.
  if (!fs::is_directory(versions, error)) return fail(std::string(kImportNoVersions));

  std::unique_ptr<DIR, DirCloser> dir(::opendir(versions.c_str()));
  if (!dir) return fail(base::last_os_error());
  std::vector<std::string> names;
  std::size_t entries = 0;
  // The limit counts entries read, not versions found: if 10 of the first 1000 have a version
  // file, the answer has 10 names. Which entries come first is up to the file system, as sorting
  // happens afterwards.
  while (entries < kMaxImportEntries) {
    // A listing that fails part way ends here with what it gave.
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    ++entries;
    std::string name = base::utf8::lossy(raw);
    // The file is looked up by the converted name, the same text the answer carries, so a name is
    // listed only if that text leads to a regular file.
    auto located = game::versions::version_file(folder, name, "json");
    if (located && fs::is_regular_file(*located, error)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());

  json::array listed;
  for (auto& name : names) listed.emplace_back(std::move(name));
  return json::value(
      json::object{{"path", game::versions::display(folder)}, {"versions", std::move(listed)}});
}

Result<state::Instance> import_core(state::AppState& state, std::string path, std::string version,
                                    std::string name) {
  KS_TRY(state::validate_name(name));
  std::error_code error;
  const fs::path folder = fs::canonical(fs::path(path), error);
  if (error) return fail(base::fs_error_text(error));
  // This must come before `version` is moved into the record. A version that cannot be resolved
  // fails here, with the list untouched.
  KS_TRY_ASSIGN(game::versions::ResolvedVersion resolved,
                game::versions::resolve_version(folder, version));

  state::Instance instance;
  instance.id = base::new_uuid_v4();
  instance.name = std::move(name);
  instance.version = std::move(version);
  instance.loader = worlds::external_instances::loader(resolved.document);
  instance.game_dir = game::versions::display(folder);
  instance.created_at = base::seconds();
  instance.managed = false;
  instance.auto_vantlock_game = false;

  // The duplicate check and the append are one change of the list, so two
  // imports of one version at once can never both be listed.
  KS_TRY(state.try_update_db_blocking([&](state::Database& db) -> Result<void> {
    // Version and folder must both match, so a second version from the same folder can still be
    // added.
    for (const auto& listed : db.instances)
      if (listed.version == instance.version &&
          game::versions::same_path(fs::path(listed.game_dir), fs::path(instance.game_dir)))
        return fail(std::string(kImportAlreadyListed));
    // Set before push_back, which stores a copy. As `instance` is captured by reference, the
    // record returned below has the same memory value as the listed one.
    instance.memory_mb = db.settings.memory_mb;
    db.instances.push_back(instance);
    return {};
  }));
  return instance;
}

}  // namespace instances
