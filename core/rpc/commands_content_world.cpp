// Content and world commands: an instance's content folders, the mod
// catalogue, dropped files and modpacks, other launchers' instances, and
// world import and export. Each row reads its arguments and calls its one
// operation in the content or worlds library.

#include "core/content/choices/video_settings.h"
#include "core/content/icons/pack_icons.h"
#include "core/rpc/command_binding.h"

namespace rpc {
namespace {

constexpr CommandRow kRows[] = {
    // Icons, video settings and enabled content.
    {"pack_icons", call<pack_icons::pack_icons, Receives<State>, Arg<std::string, "id">,
                        Arg<std::string, "kind">, Arg<std::vector<std::string>, "names">>},
    {"video_presets", call<instance_content::video_presets, Receives<>>},
};

}  // namespace

std::span<const CommandRow> content_and_world_commands() {
  return kRows;
}

}  // namespace rpc
