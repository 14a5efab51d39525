// kestrove-quon-core: the windowless server the desktop host drives, the
// provider set-up tool, or the legacy window, chosen before anything runs.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/catalog/by_name_install.h"
#include "core/game/install/companion_ensure.h"
#include "core/legacy/door/legacy_program.h"
#include "core/legacy/legacy_bootstrap.h"
#include "core/rpc/configure_provider.h"
#include "core/rpc/server.h"
#include "platform/web_engine_options.h"

int main(int argc, char** argv) {
  // The companion install fetches Fabric API through the catalogue's by-name install.
  game::install::set_catalogue_install(content::catalog::modrinth::install_for_instance);
  // Presence alone decides; the server itself checks the directory's value.
  if (std::getenv("KESTROVE_CORE_DATA_DIR") && !std::getenv("KESTROVE_LEGACY_GUI")) rpc::run();
  if (argc > 1 && std::string_view(argv[1]) == rpc::kConfigureProviderFlag)
    return rpc::configure_provider(argc, argv);
  legacy::set_program_maker([](legacy::AppContext context, std::vector<std::string> arguments) {
    std::string identifier = context.identifier;
    auto program =
        std::make_unique<legacy::door::LegacyProgram>(std::move(context), std::move(arguments));
    auto options = program->options();
    // The pages' pictures come from the data directory the setup opens.
    if (options)
      options->asset_root = [identifier] {
        auto data_dir = legacy::door::legacy_data_dir(identifier);
        return data_dir ? data_dir->string() : std::string();
      };
    legacy::door::LegacyProgram* raw = program.get();
    return legacy::ProgramSide{.program = std::move(program),
                               .options = std::move(options),
                               .attach = [raw](legacy::shell::Shell& shell) {
                                 raw->set_touch_bar_entry(shell.touch_bar().update);
                                 raw->attach(shell);
                               }};
  });
  // Before any thread: the legacy window's web process inherits them, no other child does.
  platform::set_web_engine_options();
  legacy::run(argc, argv);
}
