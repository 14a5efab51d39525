/*
 * Collects the launcher's state into one JSON object for the assistant. launcher_context walks the
 * instances of the given snapshot, asks world_names for the worlds of each, and then adds the
 * themes, Java roots, memory reading and file tree found through the app state's data directory.
 * It only reads, and a part that fails does not stop the others.
 */
#include "core/assistant/plans/launcher_context.h"

#include <system_error>

#include "core/accounts/themes/launcher_theme.h"
#include "core/accounts/themes/theme_rules.h"
#include "core/assistant/automation/workspace_tree.h"
#include "core/base/utf8.h"
#include "core/game/java/java_storage.h"
#include "core/process/hardware_probes.h"
#include "core/state/app_state.h"
#include "platform/platform_identity.h"

namespace assistant::plans {
namespace fs = std::filesystem;

namespace {

// A path may hold bytes that are not valid UTF-8, while the JSON strings made from it need valid
// text.
std::string path_text(const fs::path& path) {
  return base::utf8::lossy(path.string());
}

}  // namespace

std::vector<std::string> world_names(const fs::path& game_dir) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator listing(game_dir / "saves", error);
  if (error) return names;
  // A step that fails ends the listing, and the names found until then are still returned.
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // Counts accepted worlds, not entries, so other files in "saves" do not use up the limit.
    if (names.size() >= kMaxWorldsPerInstance) break;
    std::error_code own;
    // is_directory follows links, so a link to a folder needs its own test. The separate error
    // code lets one unreadable entry be skipped without ending the loop.
    if (!it->is_directory(own) || it->is_symlink(own) || own) continue;
    // symlink_status does not follow links, so a "level.dat" that is itself a link does not make a
    // world.
    if (!fs::is_regular_file(fs::symlink_status(it->path() / "level.dat", own)) || own) continue;
    names.push_back(base::utf8::lossy(it->path().filename().string()));
  }
  return names;
}

json::value launcher_context(state::AppState& state, const state::Database& snapshot) {
  const fs::path& data_dir = state.data_dir();
  json::array instances, worlds;
  for (const state::Instance& instance : snapshot.instances) {
    instances.push_back(json::object{{"id", instance.id},
                                     {"loader", instance.loader},
                                     {"memory_mb", instance.memory_mb},
                                     {"name", instance.name},
                                     {"version", instance.version}});
    json::array names;
    for (std::string& name : world_names(fs::path(instance.game_dir)))
      names.push_back(json::string(std::move(name)));
    // Added even when no world was found, so this list has one entry for each instance, in the
    // same order.
    worlds.push_back(json::object{{"instance", instance.id}, {"worlds", std::move(names)}});
  }
  json::array java_roots;
  for (const fs::path& root : game::java::storage_roots(data_dir))
    java_roots.push_back(json::string(path_text(root / "runtimes")));
  json::array theme_ids;
  for (const char* id : kBuiltinThemeIds) theme_ids.push_back(json::string(id));
  // The three optional parts start as null and are replaced only when their reading succeeds.
  json::value memory = nullptr;
  if (auto reading = process::memory()) memory = process::memory_value(*reading);
  json::value files = nullptr;
  if (auto tree = automation::tree(data_dir)) files = std::move(*tree);
  json::value themes = nullptr;
  if (auto library = accounts::themes::read_library(data_dir, accounts::themes::core_rules()))
    themes = accounts::themes::library_value(*library);
  return json::object{{"application_root", path_text(data_dir)},
                      {"builtin_theme_ids", std::move(theme_ids)},
                      {"files", std::move(files)},
                      {"instances", std::move(instances)},
                      {"managed_java_roots", std::move(java_roots)},
                      {"memory", std::move(memory)},
                      {"platform", std::string(platform::this_platform().platform_name)},
                      {"themes", std::move(themes)},
                      {"worlds", std::move(worlds)}};
}

}  // namespace assistant::plans
