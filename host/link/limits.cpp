/*
 * Builds the table of time limits per command and looks names up in it. Each Limits object starts
 * with a table of its own, so changing an entry in one object leaves the others as they were.
 */
#include "host/link/limits.h"

#include <initializer_list>

namespace host::link {

milliseconds Limits::for_command(std::string_view name) const {
  // The map is keyed by std::string and has no transparent hash, so the view is copied into a
  // string for the lookup.
  auto found = commands.find(std::string(name));
  return found == commands.end() ? command : found->second;
}

std::unordered_map<std::string, milliseconds> Limits::default_command_limits() {
  struct Group {
    milliseconds limit;
    std::initializer_list<const char*> names;
  };
  const Group groups[] = {
      {milliseconds(5'000), {"__set_focus", "__can_release", "__prepare_exit"}},
      {milliseconds(180'000),
       {"launch_instance", "provider_test", "scan_import", "scan_external_instances"}},
      {milliseconds(300'000),
       {"ask_assistant", "execute_plan", "game_error_ai", "mod_catalog_recommend",
        "multiplayer_recommend"}},
      {milliseconds(900'000),
       {"backup_start", "backup_restore", "content_import", "drop_install_jars",
        "drop_install_pack", "import_external_instances", "import_instance", "import_java_agent",
        "install_instance", "install_java", "mod_catalog_install", "modrinth_install",
        "multiplayer_join", "multiplayer_start", "update_instance", "world_export_start",
        "world_import_inspect", "world_import_start"}},
      {milliseconds(1'800'000), {"install_software_update"}},
  };
  std::unordered_map<std::string, milliseconds> table;
  // The groups run from the shortest limit to the longest and emplace keeps the first entry, so a
  // name listed under both 5'000 and 900'000 would get 5'000.
  for (const Group& group : groups)
    for (const char* name : group.names) table.emplace(name, group.limit);
  return table;
}

}  // namespace host::link
