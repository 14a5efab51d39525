/*
 * Keeps the player accounts in the database in step with their stored secrets, and turns the list
 * into JSON. Adding, selecting and deleting follow one path: take the operation lock, change the
 * database in a single try_update_db, then return a fresh view. Each change calls sync_active
 * before it ends, so whatever is derived from the active account is written along with it. Secrets
 * lie outside that update, so commit_account restores them by hand when the write fails.
 */
#include "core/accounts/account_list.h"

#include <algorithm>

#include "core/accounts/player_accounts.h"
#include "core/base/async_mutex.h"
#include "core/base/offline_uuid.h"
#include "core/base/sentences.h"
#include "core/base/uuid.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"

namespace accounts {
namespace {

// Fields are copied by name, so a new one in PlayerAccount stays out of the JSON until it is added
// here.
json::value account_record(const state::PlayerAccount& account) {
  json::object out;
  out["id"] = account.id;
  out["kind"] = account.kind;
  out["name"] = account.name;
  out["uuid"] = account.uuid;
  out["server_url"] = account.server_url;
  out["server_name"] = account.server_name;
  out["login_name"] = account.login_name;
  return out;
}

}  // namespace

json::value account_list_value(const AccountList& list) {
  json::object out;
  json::array accounts;
  for (const auto& account : list.accounts) accounts.push_back(account_record(account));
  out["accounts"] = std::move(accounts);
  // An absent value is written as null instead of being left out, so the key is there in every
  // list; `account` and `notice` below do the same.
  out["active_account_id"] =
      list.active_account_id ? json::value(*list.active_account_id) : json::value(nullptr);
  out["player_name"] = list.player_name;
  if (list.account) {
    json::object legacy;
    legacy["name"] = list.account->name;
    legacy["uuid"] = list.account->uuid;
    legacy["expires_at"] = list.account->expires_at;
    out["account"] = std::move(legacy);
  } else {
    out["account"] = nullptr;
  }
  out["notice"] = list.notice ? json::value(*list.notice) : json::value(nullptr);
  return out;
}

void to_json(json::value& out, const AccountList& list) {
  out = account_list_value(list);
}

std::string account_list_text(const AccountList& list) {
  return json::compact_ordered(account_list_value(list));
}

// External accounts have one secret each, named by their id, while all Microsoft accounts share a
// single name. Other kinds, such as offline, have none.
std::optional<std::string> secret_name(const state::PlayerAccount& account) {
  if (account.kind == "yggdrasil") return std::string(kExternalSecretPrefix) + account.id;
  if (account.kind == "microsoft") return "microsoft-session";
  return std::nullopt;
}

// Stores the secret first and the record second, so no record is written whose secret could not be
// stored. If the record then fails, the secret may have to be put back.
boost::asio::awaitable<Result<void>> commit_account(state::AppState& state, AccountWrite write) {
  // Read before set_secret overwrites it, as the undo below has no other source for the old value.
  auto before = state::read_secret_cached(write.secret_name);
  KS_CO_TRY(state::set_secret(write.secret_name, write.secret_value));
  bool added = false;
  bool no_room = false;
  auto written = co_await state.try_update_db([&](state::Database& db) -> Result<void> {
    auto existing = std::ranges::find_if(db.accounts, write.replaces);
    if (existing != db.accounts.end()) {
      *existing = write.record;
    } else if (db.accounts.size() >= kMaxAccounts) {
      // The flag lets the code after the update tell a full list from a failed write; both arrive
      // there as an error.
      no_room = true;
      return fail(std::string(kAccountsFull));
    } else {
      db.accounts.push_back(write.record);
      added = true;
    }
    if (write.make_active) db.active_account_id = write.record.id;
    sync_active(db);
    return {};
  });
  if (written) co_return written;
  // A full list always undoes the secret. A failed write does so only for a new account whose
  // caller asked for it; when an existing record was being replaced, the new secret stays.
  if (no_room || (added && write.undo_secret_on_write_failure)) {
    if (before && *before)
      (void)state::set_secret(write.secret_name, **before);
    else
      (void)state::delete_secret(write.secret_name);
  }
  // A full list keeps its own sentence, and so does any failure without a caller's template;
  // otherwise the error is filled into that template.
  if (no_room || write.write_failure.empty()) co_return written;
  co_return fail(base::fill(write.write_failure, {written.error()}));
}

const OfflineAccountRules& offline_rules() {
  // Static, so the returned reference stays valid for the whole run.
  static constexpr OfflineAccountRules rules{
      .name_invalid = kPlayerNameInvalid,
      .accounts_full = kAccountsFull,
      .name_taken = kOfflineNameTaken,
  };
  return rules;
}

AccountList view_of(const state::Database& database, std::optional<std::string> notice) {
  return AccountList{database.accounts, database.active_account_id, database.settings.player_name,
                     database.account, std::move(notice)};
}

Result<AccountList> view(state::AppState& state, std::optional<std::string> notice) {
  // The lock is held while view_of copies, so the accounts and the active id come from the same
  // moment.
  auto db = state.database.lock();
  if (!db) return fail(std::string(kListUnreadable));
  return view_of(**db, std::move(notice));
}

boost::asio::awaitable<Result<AccountList>> add_offline_account(state::AppState& state,
                                                                std::string name) {
  // Held until the view has been made, so no other operation under this lock can slip in between
  // the change and the list returned.
  auto held = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(const std::string trimmed, offline_account_name(name, offline_rules()));
  const state::PlayerAccount account{
      base::new_uuid_v4(), "offline", trimmed, base::offline_uuid(trimmed), "", "", ""};
  KS_CO_TRY(co_await state.try_update_db([&](state::Database& db) -> Result<void> {
    // The check for room and a free name runs inside the update, on the same database that
    // receives the account, so nothing can change between the two.
    std::vector<ListedAccount> listed;
    listed.reserve(db.accounts.size());
    for (const state::PlayerAccount& other : db.accounts)
      listed.push_back({other.kind, other.name});
    KS_TRY(room_for_offline_account(listed, trimmed, offline_rules()));
    db.accounts.push_back(account);
    db.active_account_id = account.id;
    sync_active(db);
    return {};
  }));
  co_return view(state, std::nullopt);
}

boost::asio::awaitable<Result<AccountList>> select_player_account(state::AppState& state,
                                                                  std::string id) {
  auto held = co_await state.operation_lock().lock();
  KS_CO_TRY(co_await state.try_update_db([&](state::Database& db) -> Result<void> {
    // Checked before the assignment, so the active id is never set here to an account that is not
    // in the list.
    if (std::ranges::none_of(db.accounts, [&](const auto& account) { return account.id == id; }))
      return fail(std::string(kSelectedAccountGone));
    db.active_account_id = id;
    sync_active(db);
    return {};
  }));
  co_return view(state, std::nullopt);
}

boost::asio::awaitable<Result<AccountList>> delete_player_account(state::AppState& state,
                                                                  std::string id) {
  auto held = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(
      state::PlayerAccount removed,
      co_await state.try_update_db([&](state::Database& db) -> Result<state::PlayerAccount> {
        auto found = std::ranges::find_if(db.accounts,
                                          [&](const auto& account) { return account.id == id; });
        if (found == db.accounts.end()) return fail(std::string(kDeletedAccountGone));
        // Copied out first because erase invalidates the iterator, and the kind and id are still
        // needed to find the secret.
        state::PlayerAccount gone = *found;
        db.accounts.erase(found);
        // Only deleting the active account moves the choice: with A, B and C, removing A makes B
        // active, and removing the last one leaves none. Deleting an inactive account changes
        // nothing here.
        if (db.active_account_id == id)
          db.active_account_id = db.accounts.empty()
                                     ? std::nullopt
                                     : std::optional<std::string>(db.accounts.front().id);
        sync_active(db);
        return gone;
      }));
  std::optional<std::string> notice;
  // Runs after the record is gone. A secret that cannot be deleted does not bring the account back
  // or fail the call; the list just carries a notice.
  if (auto secret = secret_name(removed))
    if (!state::delete_secret(*secret)) notice = std::string(kCredentialLeftBehind);
  co_return view(state, std::move(notice));
}

}  // namespace accounts
