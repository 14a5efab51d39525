// Content and world commands: an instance's content folders, the mod
// catalogue, dropped files and modpacks, other launchers' instances, and
// world import and export. Each row reads its arguments and calls its one
// operation in the content or worlds library.

#include "core/rpc/commands_content_world.h"

#include "core/content/advice/mod_recommend.h"
#include "core/content/catalog/by_name_install.h"
#include "core/content/catalog/catalog_install.h"
#include "core/content/catalog/catalog_search.h"
#include "core/content/catalog/inventory.h"
#include "core/content/choices/content_switches.h"
#include "core/content/choices/video_presets.h"
#include "core/content/choices/video_save.h"
#include "core/content/folders/instance_content.h"
#include "core/content/icons/mod_icons.h"
#include "core/content/icons/pack_icons.h"
#include "core/content/packs/drop_install_jars.h"
#include "core/content/packs/file_drop.h"
#include "core/content/packs/pack_install.h"
#include "core/content/updates/instance_mods.h"
#include "core/content/updates/mod_update.h"
#include "core/rpc/command_binding.h"
#include "core/rpc/record_arguments.h"
#include "core/worlds/external_import/external_copy.h"
#include "core/worlds/external_import/external_scan.h"
#include "core/worlds/schematic_library.h"
#include "core/worlds/schematic_library_import.h"
#include "core/worlds/schematic_preview.h"
#include "core/worlds/schematic_thumbnail.h"
#include "core/worlds/world_deletes.h"
#include "core/worlds/world_export_info.h"
#include "core/worlds/world_jobs.h"
#include "core/worlds/world_list.h"
#include "core/worlds/world_map_preview.h"
#include "core/worlds/world_moves.h"
#include "core/worlds/world_rules.h"
#include "core/worlds/world_trash.h"

namespace rpc {

namespace {

// Binds page command names to functions in the content and worlds libraries and hands the bindings
// out as one constant table. In a row, call takes the target function as a template argument,
// Receives lists what the application supplies, and each Arg gives the type and name of a value
// read from the request. Control goes from a row straight to its library function, so no logic or
// mutable state lives here. Three rows receive nothing from the application: world_import_inspect,
// video_presets and drop_discard. The drop commands form a sequence by their arguments:
// drop_inspect takes a path, while the installing and discarding rows take tokens.
constexpr CommandRow kRows[] = {
    // Content folders and the mod catalogue.
    {"instance_content", call<content::folders::instance_content, Receives<State>,
                              Arg<std::string, "id">, Arg<std::string, "kind">>},
    {"content_import",
     call<content::folders::content_import, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "kind">, Arg<std::vector<std::string>, "paths">>},
    {"modrinth_search", call<content::catalog::modrinth::modrinth_search, Receives<State>,
                             Arg<std::string, "query">, Arg<std::string, "kind">>},
    {"modrinth_install",
     call<content::catalog::modrinth::modrinth_install, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "kind">, Arg<std::string, "query">,
          Arg<std::optional<std::string>, "project">>},
    {"mod_catalog_search", call<content::catalog::mod_catalog_search, Receives<State>,
                                Arg<content::catalog::Filter, "filter">>},
    {"mod_catalog_install",
     call<content::catalog::mod_catalog_install, Receives<State, Handle>, Arg<std::string, "id">,
          Arg<std::string, "project">, Arg<std::optional<std::string>, "kind">>},
    {"mod_catalog_inventory",
     declared_order(
         call<content::catalog::mod_catalog_inventory, Receives<State>, Arg<std::string, "id">>),
     PageKind::sync},
    {"content_catalog_inventory",
     declared_order(call<content::catalog::content_catalog_inventory, Receives<State>,
                         Arg<std::string, "id">, Arg<std::string, "kind">>),
     PageKind::sync},
    // Saves and the world trash.
    {"list_worlds", call<worlds::list_worlds, Receives<State>, Arg<std::string, "id">>,
     PageKind::sync},
    {"delete_world",
     call<worlds::delete_world, Receives<State>, Arg<std::string, "id">, Arg<std::string, "name">>},
    {"move_world", call<worlds::move_world, Receives<State>, Arg<std::string, "id">,
                        Arg<std::string, "name">, Arg<std::string, "destination">>},
    {"list_trash", call<worlds::list_trash, Receives<State>>, PageKind::sync},
    {"restore_trash", call<worlds::restore_trash, Receives<State>, Arg<std::string, "id">>},
    {"delete_screenshot", call<worlds::delete_screenshot, Receives<State>, Arg<std::string, "id">,
                               Arg<std::string, "name">>},
    {"save_world_rules",
     call<worlds::save_world_rules, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "name">, Arg<std::map<std::string, std::string>, "changes">>},
    // World import and export.
    {"world_export_info", call<worlds::world_export_info, Receives<State>, Arg<std::string, "id">,
                               Arg<std::string, "name">>},
    {"world_export_preview",
     call<worlds::world_export_preview, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "name">, Arg<std::string, "dimension_id">, Arg<std::int32_t, "center_x">,
          Arg<std::int32_t, "center_z">, Arg<std::uint32_t, "span">>},
    {"world_export_start",
     call<worlds::world_export_start, Receives<State, Handle>, Arg<worlds::Request, "request">>},
    {"world_import_inspect",
     call<worlds::world_import::world_import_inspect, Receives<>, Arg<std::string, "source">>},
    {"world_import_start", call<worlds::world_import::world_import_start, Receives<State, Handle>,
                                Arg<worlds::world_import::Request, "request">>},
    // Schematic libraries, their 3-D views and thumbnails.
    {"schematic_list",
     declared_order(
         call<worlds::schematics::schematic_list, Receives<State>, Arg<std::string, "id">>)},
    {"schematic_preview",
     call<worlds::schematics::schematic_preview, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "name">, Arg<std::optional<bool>, "precise">>},
    {"schematic_thumbnail", call<worlds::schematics::schematic_thumbnail, Receives<State>,
                                 Arg<std::string, "id">, Arg<std::string, "name">>},
    {"schematic_import", call<worlds::schematics::schematic_import, Receives<State>,
                              Arg<std::string, "id">, Arg<std::vector<std::string>, "paths">>},
    {"schematic_delete", call<worlds::schematics::schematic_delete, Receives<State>,
                              Arg<std::string, "id">, Arg<std::string, "name">>},
    // Icons, video settings and enabled content.
    {"pack_icons", call<content::icons::pack_icons, Receives<State>, Arg<std::string, "id">,
                        Arg<std::string, "kind">, Arg<std::vector<std::string>, "names">>},
    {"mod_icons_cached", call<content::icons::mod_icons_cached, Receives<State>,
                              Arg<std::vector<json::value>, "sources">>},
    {"mod_icons_refresh", call<content::icons::mod_icons_refresh, Receives<State>,
                               Arg<std::vector<json::value>, "sources">>},
    {"mod_catalog_recommend",
     call<content::advice::mod_catalog_recommend, Receives<State>, Arg<std::string, "id">>},
    {"instance_mods",
     declared_order(
         call<content::updates::instance_mods, Receives<State>, Arg<std::string, "id">>)},
    {"instance_mod_icons", call<content::updates::instance_mod_icons, Receives<State>,
                                Arg<std::string, "id">, Arg<std::vector<std::string>, "files">>},
    {"instance_mod_update", call<content::updates::instance_mod_update, Receives<State>,
                                 Arg<std::string, "id">, Arg<std::string, "name">>},
    {"video_presets", call<content::choices::video_presets, Receives<>>, PageKind::sync},
    {"video_save_settings",
     call<content::choices::video_save_settings, Receives<State>, Arg<std::string, "id">,
          Arg<game::launch::instance_content::Video, "video">,
          Arg<std::optional<std::string>, "preset">>},
    {"content_open", call<content::choices::content_open, Receives<State>, Arg<std::string, "id">,
                          Arg<std::string, "kind">, Arg<std::optional<std::string>, "name">>},
    {"content_toggle",
     call<content::choices::content_toggle, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "kind">, Arg<std::string, "name">, Arg<bool, "on">>},
    // Dropped files and modpacks.
    {"drop_inspect", call<content::packs::drop_inspect, Receives<State>, Arg<std::string, "path">>},
    {"drop_install_jars", call<content::packs::drop_install_jars, Receives<State>,
                               Arg<std::vector<std::string>, "tokens">, Arg<std::string, "id">,
                               Arg<bool, "allow_unknown">>},
    {"drop_install_pack",
     call<content::packs::drop_install_pack, Receives<State, Handle>, Arg<std::string, "token">>},
    {"scan_external_instances", call<worlds::external_import::scan_external_instances,
                                     Receives<State>, Arg<std::optional<std::string>, "source">>},
    {"import_external_instances",
     call<worlds::external_import::import_external_instances, Receives<State, Handle>,
          Arg<worlds::external_import::Request, "request">>},
    {"drop_discard",
     call<content::packs::drop_discard, Receives<>, Arg<std::vector<std::string>, "tokens">>,
     PageKind::sync},
};

}  // namespace

// This is the way into the table for other source files, because kRows sits in an unnamed
// namespace and its name is reused by the other command files without a clash. The call takes no
// arguments, allocates nothing and has no failure result. The table is constexpr, so its rows are
// complete before any run-time initialisation, and calling this during start-up or from several
// threads at once only reads finished constants. Repeated calls give views of the same rows, in
// the order written above.
std::span<const CommandRow> content_and_world_commands() {
  // The array converts to a span that takes its length from the array type, so a new row is
  // included without a count to update: the 42 rows here give a span of size 42. The span does not
  // own the rows. It stays valid after the return because kRows has static storage duration; a
  // table local to this function without static would leave the caller with a dangling view.
  return kRows;
}

}  // namespace rpc
