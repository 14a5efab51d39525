// kestrove-quon-core: the windowless server the desktop host drives, the
// provider set-up tool, or the legacy window, chosen before anything runs.

#include <cstdlib>
#include <string_view>

#include "core/content/catalog/by_name_install.h"
#include "core/game/install/companion_ensure.h"
#include "core/legacy/legacy_bootstrap.h"
#include "core/rpc/configure_provider.h"
#include "core/rpc/server.h"

int main(int argc, char** argv) {
  // The companion install fetches Fabric API through the catalogue's by-name install.
  game::install::set_catalogue_install(content::catalog::modrinth::install_for_instance);
  // Presence alone decides; the server itself checks the directory's value.
  if (std::getenv("KESTROVE_CORE_DATA_DIR") && !std::getenv("KESTROVE_LEGACY_GUI")) rpc::run();
  if (argc > 1 && std::string_view(argv[1]) == rpc::kConfigureProviderFlag)
    return rpc::configure_provider(argc, argv);
  legacy::run(argc, argv);
}
