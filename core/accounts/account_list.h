#pragma once
// The player's account list: adding, choosing and removing accounts, and the
// list every account change answers with.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/offline_account_rules.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace accounts {

inline constexpr std::string_view kAccountsFull = "最多保存 50 个账号，请先删除不再使用的账号。";
inline constexpr std::string_view kListUnreadable = "读取账号失败";
inline constexpr std::string_view kPlayerNameInvalid = "玩家名须为 3–16 位英文字母、数字或下划线。";
inline constexpr std::string_view kOfflineNameTaken = "这个离线玩家名已经添加，请直接切换使用。";
inline constexpr std::string_view kSelectedAccountGone = "这个账号已被移除，请重新选择。";
inline constexpr std::string_view kDeletedAccountGone = "这个账号已经移除";
inline constexpr std::string_view kCredentialLeftBehind =
    "账号记录已移除；系统未允许清理登录凭据，可在系统凭据管理器中移除对应项目。";
inline constexpr std::string_view kExternalSecretPrefix = "external-account-";

struct AccountList {
  std::vector<state::PlayerAccount> accounts;
  std::optional<std::string> active_account_id;
  std::string player_name;
  std::optional<state::Account> account;
  std::optional<std::string> notice;
};

// The list as a JSON value; its members in the order the legacy pages know.
json::value account_list_value(const AccountList& list);
void to_json(json::value& out, const AccountList& list);
// The compact text of the legacy command layer, members in that same order.
std::string account_list_text(const AccountList& list);

// The keychain item that holds an account's tokens; none for offline accounts.
std::optional<std::string> secret_name(const state::PlayerAccount& account);

// An account that a sign-in stores: its record, the keychain item that holds
// its tokens, and which present account it replaces (else it is new).
struct AccountWrite {
  state::PlayerAccount record;
  std::function<bool(const state::PlayerAccount&)> replaces;
  bool make_active = true;
  std::string secret_name;
  std::string secret_value;
  // A failed list write also takes a new account's item back, not only a
  // refusal for lack of room.
  bool undo_secret_on_write_failure = false;
  // A failed list write is reported in this sentence ("{}" the write's
  // text); empty: the write's text itself.
  std::string_view write_failure;
};

// Stores the item, then the record through the write path, which checks the
// room again: the list may have filled since the caller looked. When the
// record is refused, the item goes back to what it was before.
boost::asio::awaitable<Result<void>> commit_account(state::AppState& state, AccountWrite write);

// The core's sentences of the shared offline-account rules.
const OfflineAccountRules& offline_rules();

AccountList view_of(const state::Database& database, std::optional<std::string> notice);
Result<AccountList> view(state::AppState& state, std::optional<std::string> notice);

boost::asio::awaitable<Result<AccountList>> add_offline_account(state::AppState& state,
                                                                std::string name);
boost::asio::awaitable<Result<AccountList>> select_player_account(state::AppState& state,
                                                                  std::string id);
boost::asio::awaitable<Result<AccountList>> delete_player_account(state::AppState& state,
                                                                  std::string id);

}  // namespace accounts
