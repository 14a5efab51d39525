// The host's route table against the core's command tables: a host row
// names a command the core knows, unless it is one the host alone answers.

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "core/rpc/commands_accounts_appearance.h"
#include "core/rpc/commands_content_world.h"
#include "core/rpc/commands_game_instance.h"
#include "core/rpc/commands_services_assistant.h"
#include "core/rpc/host_controls.h"
#include "host/engine/service.h"

namespace engine {

namespace {

// Joins the core's five command tables into one set of names, which both tests below measure the
// host's routes against. The names are views into the tables' text and not copies, so that text
// has to outlive the set. A name found in two tables is kept once, without any complaint from
// here.
std::set<std::string_view> core_commands() {
  std::set<std::string_view> names;
  // A new core table has to be added to this list. Without it, its commands would look unknown: a
  // host row for one fails the first test, and one without a row goes unnoticed by the census. The
  // braces also require the five functions to return the same type.
  for (auto group : {rpc::host_control_commands(), rpc::account_and_appearance_commands(),
                     rpc::game_and_instance_commands(), rpc::content_and_world_commands(),
                     rpc::service_and_assistant_commands()})
    for (const rpc::CommandRow& row : group) names.insert(row.name);
  return names;
}

// Checks the host's rows against the core in both directions. A row marked host_own must be absent
// from the core, and any other row must be present there. A renamed or removed core command
// therefore fails here as soon as a host row still uses the old name.
TEST(RouteTable, EveryRowNamesACoreCommandUnlessTheHostAloneAnswersIt) {
  const std::set<std::string_view> core = core_commands();
  // Stops at once when the tables give nothing. Going on would let each host_own row pass for the
  // wrong reason and report all the others as unknown, burying the real cause.
  ASSERT_FALSE(core.empty());
  // Collects the names met so far. It serves both the duplicate check in the loop and the two
  // presence checks after it.
  std::set<std::string_view> seen;
  for (const engine::Service::RouteName& row : engine::Service::route_names()) {
    // Inserting into a set reports false when the name is already there, so the second row of a
    // repeated name is the one that fails. As an expectation rather than an assertion it lets the
    // loop go on, and one run lists each problem.
    EXPECT_TRUE(seen.insert(row.name).second) << "listed twice: " << row.name;
    // The flag decides which answer is right. Should the core gain a command that the host so far
    // answered alone, the row fails with "the core knows it now", and the flag or the row must
    // change with it.
    if (row.host_own)
      EXPECT_FALSE(core.contains(row.name)) << "the core knows it now: " << row.name;
    else
      EXPECT_TRUE(core.contains(row.name)) << "the core does not know: " << row.name;
  }
  // The loop above passes without a single check when the route table is empty. These two names
  // make sure that rows were really visited.
  EXPECT_TRUE(seen.contains("snapshot"));
  EXPECT_TRUE(seen.contains("theme_sync_library"));
}

// The core's commands the host has no row for: it forwards them as they
// come. A command added to the core joins this list or gets a host row.
const std::set<std::string_view> kForwardedWithoutRow = {"__can_release",
                                                         "__capabilities",
                                                         "__prepare_exit",
                                                         "__set_focus",
                                                         "archive_instance",
                                                         "ask_assistant",
                                                         "automation_tree",
                                                         "backup_delete",
                                                         "backup_device",
                                                         "backup_enroll",
                                                         "backup_index",
                                                         "backup_restore",
                                                         "backup_start",
                                                         "backup_worlds",
                                                         "begin_login",
                                                         "cancel_external_login",
                                                         "cancel_job",
                                                         "cancel_software_update",
                                                         "check_software_update",
                                                         "content_catalog_inventory",
                                                         "content_import",
                                                         "content_open",
                                                         "content_toggle",
                                                         "delete_instance",
                                                         "delete_screenshot",
                                                         "delete_world",
                                                         "discard_plan",
                                                         "drop_discard",
                                                         "drop_inspect",
                                                         "drop_install_jars",
                                                         "drop_install_pack",
                                                         "execute_plan",
                                                         "export_theme",
                                                         "external_account_login",
                                                         "game_bridge_add_server",
                                                         "game_bridge_close_lan",
                                                         "game_bridge_events",
                                                         "game_bridge_health",
                                                         "game_bridge_open_lan",
                                                         "game_bridge_state",
                                                         "game_bridge_status",
                                                         "game_error_ack",
                                                         "game_error_ai",
                                                         "import_external_instances",
                                                         "import_instance",
                                                         "import_java_agent",
                                                         "install_instance",
                                                         "install_java",
                                                         "install_software_update",
                                                         "instance_content",
                                                         "instance_launch_options",
                                                         "instance_mod_icons",
                                                         "instance_mod_update",
                                                         "instance_mods",
                                                         "list_trash",
                                                         "list_worlds",
                                                         "mod_catalog_install",
                                                         "mod_catalog_inventory",
                                                         "mod_catalog_recommend",
                                                         "mod_catalog_search",
                                                         "mod_icons_cached",
                                                         "mod_icons_refresh",
                                                         "modrinth_install",
                                                         "modrinth_search",
                                                         "move_world",
                                                         "multiplayer_cancel_join",
                                                         "multiplayer_join",
                                                         "multiplayer_network",
                                                         "multiplayer_recommend",
                                                         "multiplayer_sessions",
                                                         "multiplayer_start",
                                                         "multiplayer_stop",
                                                         "open_login_page",
                                                         "open_privacy_settings",
                                                         "open_product_website",
                                                         "p2p_network",
                                                         "pack_icons",
                                                         "poll_login",
                                                         "provider_test",
                                                         "read_logs",
                                                         "repair_macos_dock_branding",
                                                         "restore_instance",
                                                         "restore_trash",
                                                         "save_external_account",
                                                         "save_launch_options",
                                                         "save_world_rules",
                                                         "scan_external_instances",
                                                         "scan_import",
                                                         "schematic_delete",
                                                         "schematic_import",
                                                         "schematic_list",
                                                         "schematic_preview",
                                                         "schematic_thumbnail",
                                                         "select_plan_instance",
                                                         "sign_out",
                                                         "skin_download",
                                                         "skin_export",
                                                         "skin_import",
                                                         "skin_library",
                                                         "skin_library_apply",
                                                         "skin_library_download",
                                                         "skin_library_export",
                                                         "skin_library_import",
                                                         "skin_library_remove",
                                                         "skin_library_update",
                                                         "skin_model",
                                                         "skin_profile",
                                                         "skin_reset",
                                                         "software_update_state",
                                                         "stop_instance",
                                                         "terracotta_status",
                                                         "touch_bar_update",
                                                         "update_instance",
                                                         "video_presets",
                                                         "video_save_settings",
                                                         "world_export_info",
                                                         "world_export_preview",
                                                         "world_export_start",
                                                         "world_import_inspect",
                                                         "world_import_start"};

// Splits the core's commands into those with a host row and those without, and requires the second
// part to equal the list above exactly. For example, giving "list_trash" a host row takes it out
// of the computed set, and the test fails until its entry is deleted from the list. A new core
// command without a row fails the other way round, as an extra name.
TEST(RouteCensus, EveryCoreCommandHasAHostRowOrIsKnownToBeForwarded) {
  std::set<std::string_view> routed;
  // Rows marked host_own are left out, since they do not stand for a core command. If the core
  // also had such a name, counting the row here would hide that command from the census.
  for (const engine::Service::RouteName& row : engine::Service::route_names())
    if (!row.host_own) routed.insert(row.name);
  std::set<std::string_view> forwarded;
  // The set returned by the call lives until the loop ends. The names stored in the new set stay
  // valid beyond that, because they point at the text of the core's tables and not into the
  // temporary set.
  for (std::string_view name : core_commands())
    if (!routed.contains(name)) forwarded.insert(name);
  // Both sides are sorted sets, so the order in which the list is written does not matter, and an
  // entry written twice would count once. Equality catches a stale entry as well as a missing one;
  // checking only that each forwarded command is listed would let names of removed commands stay
  // in the list.
  EXPECT_EQ(forwarded, kForwardedWithoutRow);
}

}  // namespace

}  // namespace engine
