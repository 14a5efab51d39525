// Account, skin and appearance commands. In windowless mode the Touch Bar
// belongs to the desktop host's window and the Dock preferences are never
// rewritten, so those two are refused without reading anything.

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
    {"touch_bar_update", refuse<kTouchBarOwnedByHost>},
    {"repair_macos_dock_branding", refuse<kDockNeverRewritten>},
};

}  // namespace

std::span<const CommandRow> account_and_appearance_commands() {
  return kRows;
}

}  // namespace rpc
