// Account, skin and appearance commands. In windowless mode the Touch Bar
// belongs to the desktop host's window and the Dock preferences are never
// rewritten, so those two are refused without reading anything.

#include "core/accounts/theme_commands.h"
#include "core/rpc/command_binding.h"
#include "core/rpc/command_table.h"

namespace rpc {
namespace {

constexpr std::string_view kTouchBarOwnedByHost = "Touch Bar is owned by the Quon UI process.";
constexpr std::string_view kDockNeverRewritten = "The preview never rewrites Dock preferences.";

template <const std::string_view& sentence>
boost::asio::awaitable<CommandOutcome> refuse(const Context&, const json::value&) {
  co_return fail(std::string(sentence));
}

constexpr CommandRow kRows[] = {
    // Themes and page backgrounds.
    {"theme_library", call<launcher_theme::theme_library, Receives<State>>},
    {"theme_sync_library",
     call<launcher_theme::theme_sync_library, Receives<State>, Arg<std::string, "selected">,
          Arg<std::vector<json::value>, "themes">>},
    {"theme_background_image",
     call<theme_backgrounds::theme_background_image, Receives<State>, Arg<std::string, "id">>},
    {"theme_background_import",
     call<theme_backgrounds::theme_background_import, Receives<State>, Arg<std::string, "image">,
          Arg<std::vector<std::string>, "keep_assets">>},

    {"touch_bar_update", refuse<kTouchBarOwnedByHost>},
    {"repair_macos_dock_branding", refuse<kDockNeverRewritten>},
};

}  // namespace

std::span<const CommandRow> account_and_appearance_commands() {
  return kRows;
}

}  // namespace rpc
