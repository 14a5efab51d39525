/*
 * Opens a game instance's content folder or one of its files, and switches a single mod or pack on
 * or off. Both paths look up the instance by id, build the file's path with item_path and refuse a
 * named file that isn't there. content_toggle takes the operation lock and hands over to toggle,
 * which chooses the storage by kind: mods are renamed on disk, while resource packs and shaders
 * become key changes passed to instance_content::save. Opening takes no lock.
 */
#include "core/content/choices/content_switches.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/base/async_mutex.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/result.h"
#include "core/content/choices/video_presets.h"
#include "core/content/folders/instance_content.h"
#include "core/game/install/open_folder.h"
#include "core/state/app_state.h"
#include "platform/rename_no_replace.h"

namespace fs = std::filesystem;

namespace content::choices {
namespace {

// lstat does not follow links, so a symlink whose target is missing still counts as present. An
// lstat that fails for another reason, such as permissions, reads as absent.
bool exists_entry(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> toggle_mod(const fs::path& game_dir, const fs::path& current, std::string_view name,
                        bool on) {
  std::string renamed(name);
  if (on) {
    // 9 is the length of ".disabled": "a.jar.disabled" becomes "a.jar". A name without the suffix
    // stays as it is.
    if (renamed.ends_with(".disabled")) renamed.resize(renamed.size() - 9);
  } else {
    // A name already ending in ".disabled" does not end in ".jar", so disabling it again is
    // refused here too.
    if (!renamed.ends_with(".jar")) return fail(std::string(kOnlyJarsDisabled));
    renamed += ".disabled";
  }
  KS_TRY_ASSIGN(fs::path target, content::folders::item_path(game_dir, "mods", renamed));
  // Enabling a mod that is already enabled leaves its name unchanged and succeeds here; otherwise
  // the next check would report the file as its own duplicate.
  if (target == current) return {};
  if (exists_entry(target)) return fail(std::string(kSameNameExists));
  // Never over a file that appeared meanwhile.
  if (auto error = platform::rename_no_replace(current, target); error)
    return fail(error == std::errc::file_exists ? std::string(kSameNameExists)
                                                : base::fs_error_text(error));
  return {};
}

}  // namespace

boost::asio::awaitable<Result<void>> content_open(state::AppState& state, std::string id,
                                                  std::string kind,
                                                  std::optional<std::string> name) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  const fs::path game_dir = instance.game_dir;
  fs::path path;
  if (name) {
    KS_CO_TRY_ASSIGN(path, content::folders::item_path(game_dir, kind, *name));
    if (!exists_entry(path)) co_return fail(std::string(kFileGone));
  } else {
    KS_CO_TRY_ASSIGN(std::string kind_folder, content::folders::folder(kind));
    KS_CO_TRY_ASSIGN(path, base::safe_relative(game_dir, kind_folder));
    // A kind's folder is created when missing so that it can be opened, while a missing named file
    // is an error above.
    if (!exists_entry(path)) {
      std::error_code error;
      fs::create_directories(path, error);
      if (error) co_return fail(base::fs_error_text(error));
    }
  }
  co_return game::install::open_path(path);
}

Result<void> toggle(state::AppState& state, std::string_view id, std::string_view kind,
                    std::string_view name, bool on) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(id));
  KS_TRY(game::launch::instance_content::writable(state, instance.id));
  KS_TRY(content::folders::check_support(state, instance, kind));
  const fs::path game_dir = instance.game_dir;
  KS_TRY_ASSIGN(fs::path path, content::folders::item_path(game_dir, kind, name));
  // Up to here nothing has been changed, so a refusal by any of the checks leaves the instance as
  // it was.
  if (!exists_entry(path)) return fail(std::string(kFileGone));

  if (kind == "mods") return toggle_mod(game_dir, path, name, on);

  if (kind == "resources") {
    KS_TRY_ASSIGN(std::vector<std::string> enabled, content::folders::packs(game_dir));
    // The list may hold the pack as "A.zip" or as "file/A.zip". Both forms are dropped first, so
    // enabling twice leaves one entry, and a newly enabled pack goes last.
    const std::string prefixed = "file/" + std::string(name);
    std::erase_if(enabled,
                  [&](const std::string& pack) { return pack == name || pack == prefixed; });
    if (on) {
      KS_TRY_ASSIGN(content::folders::Capabilities found,
                    content::folders::capabilities(state, instance));
      auto number = minor(found.version);
      // "1.12.2" has minor 12 and gets the bare name, "1.13" gets the "file/" form. A version
      // without a minor number, such as "24w14a", also gets the prefix.
      enabled.push_back(number && *number < 13 ? std::string(name) : prefixed);
    }
    json::array list;
    for (auto& pack : enabled) list.push_back(json::string(pack));
    return game::launch::instance_content::save(state, instance, "options.txt",
                                                {{"resourcePacks", json::compact(list)}}, ':');
  }

  if (kind == "shaders") {
    KS_TRY_ASSIGN(content::folders::Capabilities found,
                  content::folders::capabilities(state, instance));
    const std::string pack(name);
    // The two shader files spell "no pack" differently: an empty value for Iris, "OFF" in
    // optionsshaders.txt.
    if (found.iris)
      return game::launch::instance_content::save(
          state, instance, "config/iris.properties",
          {{"shaderPack", on ? pack : ""}, {"enableShaders", on ? "true" : "false"}}, '=');
    return game::launch::instance_content::save(
        state, instance, "optionsshaders.txt",
        {{"shaderPack", on ? pack : "OFF"}, {"shadersModEnabled", on ? "true" : "false"}}, '=');
  }
  return fail(std::string(kKindNotToggled));
}

// The arguments are taken by value because the coroutine may suspend on the lock, and toggle gets
// views into them. The guard lives until toggle has returned.
boost::asio::awaitable<Result<void>> content_toggle(state::AppState& state, std::string id,
                                                    std::string kind, std::string name, bool on) {
  base::AsyncMutex::Guard files = co_await state.operation_lock().lock();
  co_return toggle(state, id, kind, name, on);
}

}  // namespace content::choices
