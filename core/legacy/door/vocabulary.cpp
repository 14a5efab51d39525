/*
 * Decides whether a name belongs to a fixed set of commands, using its byte length to pick one
 * small table and then comparing it with the entries of that table alone. names_of_length maps a
 * length to its table, recognise scans that table for one name, and vocabulary walks the lengths
 * to gather the whole set. The tables are constants with static storage, so the spans and views
 * handed out stay valid for the whole run and nothing has to be called first.
 */
#include "core/legacy/door/vocabulary.h"

namespace legacy::door {
namespace {

// The number in each table's name is the byte length of its entries. An entry of another length
// could never match, because recognise looks only in the table chosen by the size of its argument.
constexpr std::string_view k8[] = {
    "versions",
    "snapshot",
    "sign_out",
};
constexpr std::string_view k9[] = {
    "read_logs",
};
constexpr std::string_view k10[] = {
    "cancel_job", "poll_login", "skin_model", "skin_reset",
    "pack_icons", "list_trash", "move_world",
};
constexpr std::string_view k11[] = {
    "scan_import", "begin_login", "skin_export", "skin_import", "list_worlds", "p2p_network",
};
constexpr std::string_view k12[] = {
    "skin_library", "skin_profile", "content_open", "drop_discard", "drop_inspect", "delete_world",
    "backup_start", "backup_index", "export_theme", "install_java", "discard_plan", "execute_plan",
};
constexpr std::string_view k13[] = {
    "save_settings", "instance_list", "stop_instance", "open_instance",
    "skin_download", "theme_library", "instance_mods", "video_presets",
    "restore_trash", "backup_delete", "backup_worlds", "backup_enroll",
    "backup_device", "ask_assistant", "provider_test", "game_error_ai",
};
constexpr std::string_view k14[] = {
    "content_import", "content_toggle", "schematic_list", "backup_restore", "game_error_ack",
};
constexpr std::string_view k15[] = {
    "versions_cached", "launch_instance", "delete_instance", "update_instance",
    "import_instance", "open_login_page", "modrinth_search", "automation_tree",
};
constexpr std::string_view k16[] = {
    "install_instance", "offline_launcher", "restore_instance", "archive_instance",
    "touch_bar_update", "modrinth_install", "mod_icons_cached", "instance_content",
    "save_world_rules", "schematic_delete", "schematic_import", "multiplayer_join",
    "multiplayer_stop",
};
constexpr std::string_view k17[] = {
    "import_java_agent", "game_bridge_state", "mod_icons_refresh", "drop_install_pack",
    "drop_install_jars", "delete_screenshot", "world_export_info", "schematic_preview",
    "multiplayer_start", "terracotta_status", "permission_status",
};
constexpr std::string_view k18[] = {
    "game_bridge_events", "game_bridge_health", "game_bridge_status", "skin_library_apply",
    "theme_sync_library", "mod_catalog_search", "instance_mod_icons", "world_export_start",
    "world_import_start", "game_error_pending",
};
constexpr std::string_view k19[] = {
    "save_launch_options", "add_offline_account", "skin_library_export", "skin_library_remove",
    "skin_library_update", "skin_library_import", "mod_catalog_install", "instance_mod_update",
    "video_save_settings", "schematic_thumbnail", "multiplayer_network",
};
constexpr std::string_view k20[] = {
    "game_bridge_open_lan", "world_export_preview", "world_import_inspect",
    "multiplayer_sessions", "open_product_website", "select_plan_instance",
};
constexpr std::string_view k21[] = {
    "game_bridge_close_lan", "cancel_external_login", "save_external_account",
    "delete_player_account", "select_player_account", "skin_library_download",
    "mod_catalog_recommend", "mod_catalog_inventory", "multiplayer_recommend",
    "software_update_state", "check_software_update", "open_privacy_settings",
};
constexpr std::string_view k22[] = {
    "game_bridge_add_server",
    "external_account_login",
    "theme_background_image",
    "cancel_software_update",
};
constexpr std::string_view k23[] = {
    "instance_launch_options", "list_java_installations", "minecraft_server_status",
    "theme_background_import", "scan_external_instances", "multiplayer_cancel_join",
    "install_software_update",
};
// No name has 24 bytes, so the tables go from 23 to 25 and the switch has no case for 24; a first
// name of that length needs both a table and a case.
constexpr std::string_view k25[] = {
    "content_catalog_inventory",
    "import_external_instances",
};
constexpr std::string_view k26[] = {
    "repair_macos_dock_branding",
};

}  // namespace

std::span<const std::string_view> names_of_length(std::size_t length) {
  switch (length) {
    case 8:
      return k8;
    case 9:
      return k9;
    case 10:
      return k10;
    case 11:
      return k11;
    case 12:
      return k12;
    case 13:
      return k13;
    case 14:
      return k14;
    case 15:
      return k15;
    case 16:
      return k16;
    case 17:
      return k17;
    case 18:
      return k18;
    case 19:
      return k19;
    case 20:
      return k20;
    case 21:
      return k21;
    case 22:
      return k22;
    case 23:
      return k23;
    case 25:
      return k25;
    case 26:
      return k26;
    default:
      // Length 0 and gaps such as 24 end here, and the empty span makes recognise answer unknown
      // after 0 comparisons.
      return {};
  }
}

std::vector<std::string_view> vocabulary() {
  std::vector<std::string_view> names;
  // The bound of 32 leaves room above the longest name, at 26 bytes; a name longer than 32 would
  // be recognised but left out of this list unless the bound grows.
  for (std::size_t length = 0; length <= 32; ++length)
    for (std::string_view name : names_of_length(length)) names.push_back(name);
  return names;
}

Recognised recognise(std::string_view name) {
  Recognised outcome;
  // An unknown name costs the full table: 15 bytes in the wrong case are compared with 8 entries,
  // while sign_out, third in its table, is found after 3.
  for (std::string_view candidate : names_of_length(name.size())) {
    ++outcome.comparisons;
    if (candidate == name) {
      outcome.known = true;
      break;
    }
  }
  return outcome;
}

}  // namespace legacy::door
