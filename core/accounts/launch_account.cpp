#include "core/accounts/launch_account.h"

#include <optional>

#include "core/accounts/account_list.h"
#include "core/accounts/external_accounts.h"
#include "core/accounts/microsoft_signin.h"
#include "core/accounts/player_accounts.h"
#include "core/base/offline_uuid.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace accounts {
namespace {

// The account's record as the database now holds it; a refresh may have
// changed its name and uuid.
Result<std::optional<state::PlayerAccount>> current_record(state::AppState& state,
                                                           std::string_view id) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(kListUnreadable));
  for (const auto& account : (*db)->accounts)
    if (account.id == id) return std::optional<state::PlayerAccount>(account);
  return std::optional<state::PlayerAccount>();
}

}  // namespace

boost::asio::awaitable<Result<LaunchAccount>> launch_account(state::AppState& state, bool online) {
  state::Database copy;
  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(state::kDatabaseLockBroken));
    copy = **db;
  }
  KS_CO_TRY_ASSIGN(state::PlayerAccount account, active(copy));
  LaunchAccount launch;
  launch.player_name = account.name;
  launch.uuid = account.uuid;
  launch.offline_account = account.kind == "offline";

  if (account.kind == "offline") {
    launch.uuid = base::offline_uuid(launch.player_name);
  } else if (account.kind == "microsoft" && online) {
    KS_CO_TRY_ASSIGN(launch.access_token, co_await accounts::account::valid_game_token(state));
    KS_CO_TRY_ASSIGN(auto record, current_record(state, account.id));
    if (!record) co_return fail(std::string(kAccountRemoved));
    launch.player_name = record->name;
    launch.uuid = record->uuid;
    launch.user_type = "msa";
  } else if (account.kind == "yggdrasil" && online) {
    KS_CO_TRY_ASSIGN(launch.access_token, co_await external_token(state, account));
    KS_CO_TRY_ASSIGN(auto record, current_record(state, account.id));
    if (record) launch.player_name = record->name;
    launch.user_type = "mojang";
  }
  if (account.kind == "yggdrasil") {
    KS_CO_TRY_ASSIGN(launch.agent_arguments, co_await external_args(state, account, online));
  }
  co_return launch;
}

}  // namespace accounts
