// Account, skin and appearance commands. In windowless mode the Touch Bar
// belongs to the desktop host's window and the Dock preferences are never
// rewritten, so those two are refused without reading anything.

#include "core/rpc/commands_accounts_appearance.h"

#include "core/accounts/account_list.h"
#include "core/accounts/account_skins.h"
#include "core/accounts/external_accounts.h"
#include "core/accounts/microsoft_signin.h"
#include "core/accounts/skin_library_commands.h"
#include "core/accounts/theme_commands.h"
#include "core/rpc/command_binding.h"

namespace rpc {
namespace {

// Needs static storage, because `refuse` takes the sentence by reference as a template argument; a
// local variable or a bare string literal could not be used there.
constexpr std::string_view kTouchBarOwnedByHost = "Touch Bar is owned by the Quon UI process.";
constexpr std::string_view kDockNeverRewritten = "The preview never rewrites Dock preferences.";

// Each sentence makes a function of its own with the CommandHandler signature. A row stores a
// plain function pointer, so the text cannot travel in a capture and is part of the type instead.
template <const std::string_view& sentence>
boost::asio::awaitable<CommandOutcome> refuse(const Context&, const json::value&) {
  // Both parameters are unnamed, so a request with missing or malformed arguments gets the same
  // sentence as a well-formed one.
  co_return fail(std::string(sentence));
}

// The Arg entries must stand in the order of the operation's parameters, since values are passed
// by position after the shared objects. Reading stops at the first bad one: external_account_login
// without "username" fails before "password" is read, and the operation is not called. On the page
// door an absent optional argument, such as "target_id", arrives empty. Rows that name no PageKind
// run as async; a sync row occupies the thread that delivers the call until its operation returns.
// The two `refuse` rows pass a bare handler, so their `page` stays null and the page door does not
// serve them.
constexpr CommandRow kRows[] = {
    // Player accounts: offline, Microsoft and external-server sign-in.
    {"begin_login", call<accounts::account::begin_login, Receives<State>>},
    {"poll_login", call<accounts::account::poll_login, Receives<State>>},
    {"open_login_page", call<accounts::account::open_login_page>, PageKind::sync},
    {"sign_out", call<accounts::account::sign_out, Receives<State>>, PageKind::sync},
    {"add_offline_account",
     call<accounts::add_offline_account, Receives<State>, Arg<std::string, "name">>},
    {"select_player_account",
     call<accounts::select_player_account, Receives<State>, Arg<std::string, "id">>},
    {"delete_player_account",
     call<accounts::delete_player_account, Receives<State>, Arg<std::string, "id">>},
    {"external_account_login",
     call<accounts::external_account_login, Receives<State>, Arg<std::string, "server">,
          Arg<std::string, "username">, Arg<std::string, "password">,
          Arg<std::optional<std::string>, "target_id">>},
    {"save_external_account", call<accounts::save_external_account, Receives<State>,
                                   Arg<std::string, "login_id">, Arg<std::string, "profile">>},
    {"cancel_external_login",
     call<accounts::cancel_external_login, Receives<>, Arg<std::string, "login_id">>,
     PageKind::sync},
    // Themes and page backgrounds.
    {"theme_library", call<accounts::theme_library, Receives<State>>, PageKind::sync},
    {"theme_sync_library",
     call<accounts::theme_sync_library, Receives<State>, Arg<std::string, "selected">,
          Arg<std::vector<json::value>, "themes">>},
    {"theme_background_image",
     call<accounts::theme_background_image, Receives<State>, Arg<std::string, "id">>},
    {"theme_background_import",
     call<accounts::theme_background_import, Receives<State>, Arg<std::string, "image">,
          Arg<std::vector<std::string>, "keep_assets">>},

    // The current skin of offline play and the skin library.
    {"skin_profile", call<accounts::skin_profile, Receives<State>>, PageKind::sync},
    {"skin_model", call<accounts::skin_model, Receives<State>, Arg<std::string, "model">>},
    {"skin_reset", call<accounts::skin_reset, Receives<State>>},
    {"skin_download", call<accounts::skin_download, Receives<State>, Arg<std::string, "player">>},
    {"skin_import", call<accounts::skin_import, Receives<State>, Arg<std::string, "path">>},
    {"skin_export", call<accounts::skin_export, Receives<State>, Arg<std::string, "path">>},
    {"skin_library", call<accounts::skin_library::skin_library, Receives<State>>},
    {"skin_library_import",
     call<accounts::skin_library::skin_library_import, Receives<State>, Arg<std::string, "path">>},
    {"skin_library_download", call<accounts::skin_library::skin_library_download, Receives<State>,
                                   Arg<std::string, "player">>},
    {"skin_library_update",
     call<accounts::skin_library::skin_library_update, Receives<State>, Arg<std::string, "id">,
          Arg<std::string, "name">, Arg<std::string, "model">>},
    {"skin_library_apply",
     call<accounts::skin_library::skin_library_apply, Receives<State>,
          Arg<std::optional<std::string>, "id">, Arg<std::string, "account_id">>},
    {"skin_library_remove",
     call<accounts::skin_library::skin_library_remove, Receives<State>, Arg<std::string, "id">>},
    {"skin_library_export", call<accounts::skin_library::skin_library_export, Receives<State>,
                                 Arg<std::string, "id">, Arg<std::string, "path">>},
    {"touch_bar_update", refuse<kTouchBarOwnedByHost>},
    {"repair_macos_dock_branding", refuse<kDockNeverRewritten>},
};

}  // namespace

// The table has internal linkage, so other files reach it through this span. It views a constant
// with static storage and stays valid for the whole run. Its length comes from the array, so a new
// row needs no count changed here.
std::span<const CommandRow> account_and_appearance_commands() {
  return kRows;
}

}  // namespace rpc
