/*
 * Answers the commands that read the launcher's state and saves its settings. Reads copy what they
 * need under short locks and build the JSON afterwards, and slow work such as archives, keychain
 * and memory goes to the blocking pool. A save takes the settings turn, checks and normalizes the
 * values, stores a new provider key and then writes the database, putting the old key back if that
 * write fails. The database and the running games have separate locks, taken one after the other,
 * so an answer may combine two slightly different moments.
 */
#include "core/rpc/state_commands.h"

#include <vector>

#include "core/assistant/provider/provider_base.h"
#include "core/assistant/provider/provider_client.h"
#include "core/base/async_mutex.h"
#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/game/versions/path_display.h"
#include "core/instances/archives.h"
#include "core/net/connectivity.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/process/hardware_probes.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "core/state/secrets.h"
#include "core/state/settings_rules.h"
#include "platform/platform_identity.h"

namespace rpc {
namespace {

using assistant::provider::kProviderKeySecret;

// Copies the ids while the lock is held, so callers can go on, or suspend, without holding the
// table.
Result<std::vector<std::string>> running_ids(state::AppState& state) {
  auto table = state.running_games.lock();
  if (!table) return fail(std::string(state::kRunningGamesUnreadable));
  std::vector<std::string> ids;
  ids.reserve((*table)->size());
  for (const auto& entry : **table) ids.push_back(entry.first);
  return ids;
}

json::array texts(const std::vector<std::string>& values) {
  json::array list;
  list.reserve(values.size());
  for (const auto& value : values) list.emplace_back(value);
  return list;
}

json::array instance_values(const std::vector<state::Instance>& instances) {
  json::array list;
  list.reserve(instances.size());
  for (const auto& instance : instances) list.push_back(state::instance_value(instance));
  return list;
}

// Puts the keychain back as it was before a key was stored for a save that failed.
void restore_key(const std::optional<std::string>& previous) {
  (void)(previous ? state::set_secret(kProviderKeySecret, *previous)
                  : state::delete_secret(kProviderKeySecret));
}

// Blocking, and meant to run while the caller holds the settings turn: the old key is read,
// replaced and perhaps restored in separate steps, which a second save must not enter. The checks
// come first, so rejected settings touch neither the keychain nor the database.
Result<void> save_checked(state::AppState& state, state::Settings settings,
                          const std::optional<std::string>& key) {
  KS_TRY_ASSIGN(state::Settings checked, checked_settings(std::move(settings)));

  // The outer optional tells whether this save stored a key, the inner one whether there was a key
  // before. Outer set and inner empty therefore means that undoing the save deletes the key.
  std::optional<std::optional<std::string>> previous_key;
  // An absent key and one of white space only both leave the stored key as it is. The view points
  // into the caller's string, which outlives its use here.
  const std::string_view new_key = key ? state::trim_white_space(*key) : std::string_view();
  if (!new_key.empty()) {
    // What to put back if the save fails; a key that cannot be read could
    // not be put back either, so nothing is stored then.
    KS_TRY_ASSIGN(std::optional<std::string> stored, state::read_secret_cached(kProviderKeySecret));
    KS_TRY(state::set_secret(kProviderKeySecret, new_key));
    previous_key = std::move(stored);
  }

  // The player name in the database survives: it is moved out before the settings are replaced and
  // put back after. The name that came with the request is checked but not saved.
  auto saved = state.update_db_blocking([&](state::Database& db) {
    std::string player_name = std::move(db.settings.player_name);
    db.settings = std::move(checked);
    db.settings.player_name = std::move(player_name);
  });
  // The result of putting the key back is dropped, so the caller gets the error of the failed
  // save.
  if (!saved && previous_key) restore_key(*previous_key);
  return saved;
}

}  // namespace

// Built on the first call and shared from then on; the table and the order it is given are static,
// so the returned reference stays valid. The designated initializers must follow the order in
// which SettingsRules declares its fields.
const state::SettingsRules& settings_rules() {
  static constexpr state::SettingsCheck kOrder[] = {
      state::SettingsCheck::kProvider,
      state::SettingsCheck::kMemory,
      state::SettingsCheck::kLauncherBehavior,
      state::SettingsCheck::kLanguage,
      state::SettingsCheck::kDownloadThreads,
      state::SettingsCheck::kPlayerName,
      state::SettingsCheck::kModel,
      state::SettingsCheck::kWorkFolder,
  };
  static const state::SettingsRules rules{
      .order = kOrder,
      .memory_invalid = state::kMemoryInvalid,
      .download_threads_invalid = kDownloadThreadsInvalid,
      .language_unsupported = kLanguageUnsupported,
      .launcher_behavior_invalid = kLauncherBehaviorInvalid,
      .player_name_invalid = kPlayerNameInvalid,
      .model_invalid = kModelMissing,
      .work_folder_unreadable = kAutomationDirUnreadable,
      .work_folder_too_broad = kAutomationDirTooBroad,
  };
  return rules;
}

// Returns the settings in the form to be stored, not merely a verdict. The backup and relay
// addresses are replaced by the fixed ones whatever the request held, and the automation directory
// becomes the value the check returns.
Result<state::Settings> checked_settings(state::Settings settings) {
  settings.backup_url = std::string(net::kBackupService);
  settings.relay_url = std::string(net::kRelayService);
  // A copy taken before the callback below runs: the rules see the provider address as given,
  // while the callback writes the normalized one into settings.
  const json::value given = state::settings_value(settings);
  KS_TRY_ASSIGN(settings.automation_dir,
                state::check_settings(given.get_object(), settings_rules(), [&]() -> Result<void> {
                  KS_TRY_ASSIGN(settings.provider_url,
                                assistant::provider::provider_base(settings.provider_url));
                  // Called only for its verdict on the interface name; the client itself is not
                  // kept.
                  KS_TRY(assistant::provider::provider_client(settings.api_interface));
                  return {};
                }));
  // Derived, so a value sent by the caller is overwritten: "unchanged" gives false and the other
  // accepted behaviors give true.
  settings.minimize_on_launch = settings.launcher_behavior != "unchanged";
  return settings;
}

// The state must outlive the coroutine, which keeps a reference to it across its waits. Without a
// usable HTTP client the answer simply says offline, whereas an unreadable database or running
// table fails the whole snapshot.
boost::asio::awaitable<Result<json::value>> snapshot(state::AppState& state) {
  bool online = false;
  if (auto client = net::state_client(state.http_client()))
    online = co_await net::is_online(*client);

  // The database is copied in a scope of its own, so its lock is released before the running table
  // is locked and before the wait on the blocking pool.
  state::Database db;
  {
    auto locked = state.database.lock();
    if (!locked) co_return fail(std::string(kSnapshotDatabaseUnreadable));
    db = **locked;
  }
  KS_CO_TRY_ASSIGN(std::vector<std::string> running, running_ids(state));

  // The address is captured by value, so the work on the pool does not reach into this coroutine's
  // copy of the database.
  auto slow_parts = [&state, provider_url = db.settings.provider_url] {
    struct Parts {
      std::vector<state::Instance> archives;
      bool key_configured = false;
      Result<process::Memory> memory;
    };
    Parts parts;
    parts.archives = instances::archived(state);
    // The keychain is asked only when the provider address alone does not settle the question.
    parts.key_configured =
        assistant::provider::available(provider_url) || state::secret_exists(kProviderKeySecret);
    parts.memory = process::memory();  // last: its failure only empties `memory`
    return parts;
  };
  auto parts = co_await base::blocking(std::move(slow_parts));

  json::array accounts;
  for (const auto& account : db.accounts) accounts.push_back(state::player_account_value(account));
  // Missing parts are sent as null rather than left out: the account, the active account id and
  // the memory.
  json::object answer{
      {"settings", state::settings_value(db.settings)},
      {"instances", instance_values(db.instances)},
      {"archives", instance_values(parts.archives)},
      {"account", db.account ? state::account_value(*db.account) : json::value(nullptr)},
      {"accounts", std::move(accounts)},
      {"active_account_id",
       db.active_account_id ? json::value(*db.active_account_id) : json::value(nullptr)},
      {"online", online},
      {"key_configured", parts.key_configured},
      {"running", texts(running)},
      {"data_dir", game::versions::display(state.data_dir())},
      {"platform", platform::this_platform().platform_name},
      {"memory", parts.memory ? process::memory_value(*parts.memory) : json::value(nullptr)},
  };
  co_return json::value(std::move(answer));
}

// Settings and key are taken by value because the coroutine can suspend before using them;
// references could outlive the caller's objects.
boost::asio::awaitable<Result<void>> save_settings(state::AppState& state, state::Settings settings,
                                                   std::optional<std::string> key) {
  // Taken before the first wait, so in the order the requests came.
  base::AsyncMutex::Guard turn = co_await state.settings_turn().lock();
  // Mutable so that the settings can be moved on into save_checked instead of copied.
  auto work = [&state, settings = std::move(settings), key = std::move(key)]() mutable {
    return save_checked(state, std::move(settings), key);
  };
  // The turn is held until the work has finished, so the next save starts from the result of this
  // one.
  co_return co_await base::blocking(std::move(work));
}

// Answers without waiting on the network or the blocking pool. The inner scope releases the
// database before the running table is locked, so the two locks are not held together.
Result<json::value> instance_list(state::AppState& state) {
  json::array instances;
  {
    auto db = state.database.lock();
    if (!db) return fail(std::string(state::kInstancesUnreadable));
    instances = instance_values((*db)->instances);
  }
  KS_TRY_ASSIGN(std::vector<std::string> running, running_ids(state));
  return json::value(
      json::object{{"instances", std::move(instances)}, {"running", texts(running)}});
}

}  // namespace rpc
