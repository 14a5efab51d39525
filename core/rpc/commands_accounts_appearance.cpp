// Account, skin and appearance commands. In windowless mode the Touch Bar
// belongs to the desktop host's window and the Dock preferences are never
// rewritten, so those two are refused without reading anything.

#include "core/accounts/account_list.h"
#include "core/accounts/external_accounts.h"
#include "core/accounts/microsoft_signin.h"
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
    // Player accounts: offline, Microsoft and external-server sign-in.
    {"begin_login", call<account::begin_login, Receives<State>>},
    {"poll_login", call<account::poll_login, Receives<State>>},
    {"open_login_page", call<account::open_login_page>},
    {"sign_out", call<account::sign_out, Receives<State>>},
    {"add_offline_account",
     call<player_accounts::add_offline_account, Receives<State>, Arg<std::string, "name">>},
    {"select_player_account",
     call<player_accounts::select_player_account, Receives<State>, Arg<std::string, "id">>},
    {"delete_player_account",
     call<player_accounts::delete_player_account, Receives<State>, Arg<std::string, "id">>},
    {"external_account_login",
     call<player_accounts::external_account_login, Receives<State>, Arg<std::string, "server">,
          Arg<std::string, "username">, Arg<std::string, "password">,
          Arg<std::optional<std::string>, "target_id">>},
    {"save_external_account", call<player_accounts::save_external_account, Receives<State>,
                                   Arg<std::string, "login_id">, Arg<std::string, "profile">>},
    {"cancel_external_login",
     call<player_accounts::cancel_external_login, Receives<>, Arg<std::string, "login_id">>},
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
