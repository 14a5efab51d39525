/*
 * Loads the database from state.json, lifts older formats one version at a time, and afterwards
 * applies changes by writing them before memory takes them. Control enters through create(), which
 * finishes parsing and migration before an AppState exists, so a failure there yields no
 * half-loaded state. Later updates run through commit_now, either directly or from commit_update
 * on the blocking pool. Both save and commit_now take save_mutex_ first and the database lock
 * second, and let go of the database lock before touching the disk.
 */
#include "core/state/app_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/async_mutex.h"
#include "core/base/file_read.h"
#include "core/base/offline_uuid.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/uuid.h"
#include "core/net/service_addresses.h"

namespace state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgent = "Vantlock/0.6.22";
constexpr std::string_view kLegacyAccountId = "legacy-microsoft";

using base::read_whole_file;

// Whether the file's metadata can be read. Only a file that is not there
// means "absent"; any other failure is an error, so that a state file that
// exists but cannot be examined is never taken for a first start.
Result<bool> file_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // stat follows links, so a link loop fails with ELOOP, not ENOENT, and is reported as an error.
  if (errno == ENOENT) return false;
  return fail(base::last_os_error());
}

Result<void> write_database_file(const fs::path& file, const state::Database& db) {
  return base::atomic_write(file, state::write_database(db));
}

// Copies the state file's current bytes, if it exists, to a backup beside it.
Result<void> back_up_state_file(const fs::path& state_file, const fs::path& backup) {
  KS_TRY_ASSIGN(bool exists, file_exists(state_file));
  // Nothing to keep on a first start; that counts as success so the caller can go on to write the
  // file.
  if (!exists) return {};
  KS_TRY_ASSIGN(std::string bytes, read_whole_file(state_file));
  return base::atomic_write(backup, bytes);
}

// The provider address without surrounding blanks, trailing "/" and trailing "/v1".
std::string_view provider_origin(std::string_view url) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  auto first = url.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  url = url.substr(first, url.find_last_not_of(kBlanks) - first + 1);
  while (url.ends_with('/')) url.remove_suffix(1);
  while (url.ends_with("/v1")) url.remove_suffix(3);
  return url;
}

bool names_retired_ai_service(std::string_view url) {
  std::string_view origin = provider_origin(url);
  return origin == net::kRetiredAiHost ||
         origin == std::string("https://") + std::string(net::kRetiredAiHost);
}

// Resets just the exact value 2048, in the settings and per instance; 4096, for instance, is kept.
void migrate_to_2(state::Database& db) {
  if (db.settings.memory_mb == 2048) db.settings.memory_mb = 0;
  for (auto& instance : db.instances)
    if (instance.memory_mb == 2048) instance.memory_mb = 0;
  db.format_version = 2;
}

// A cleared flag overrides whatever launcher_behavior was read; a set flag leaves that value
// alone.
void migrate_to_3(state::Database& db) {
  if (!db.settings.minimize_on_launch) db.settings.launcher_behavior = "unchanged";
  db.format_version = 3;
}

// Fills an empty account list: the offline account goes first, and a legacy account, if present,
// follows and becomes the active one. A list with entries is left as it is, and db.account stays
// in place either way.
void migrate_to_4(state::Database& db) {
  if (db.accounts.empty()) {
    std::string name = state::is_plain_player_name(db.settings.player_name)
                           ? db.settings.player_name
                           : state::default_player_name();
    state::PlayerAccount offline{.id = base::new_uuid_v4(),
                                 .kind = "offline",
                                 .name = name,
                                 .uuid = base::offline_uuid(name)};
    // Copied before the push below moves the record away.
    db.active_account_id = offline.id;
    db.accounts.push_back(std::move(offline));
    if (db.account) {
      db.accounts.push_back(state::PlayerAccount{.id = std::string(kLegacyAccountId),
                                                 .kind = "microsoft",
                                                 .name = db.account->name,
                                                 .uuid = db.account->uuid,
                                                 .server_name = "Microsoft"});
      db.active_account_id = std::string(kLegacyAccountId);
    }
  }
  db.format_version = 4;
}

}  // namespace

AppState::AppState(fs::path data_dir)
    : data_dir_(std::move(data_dir)),
      http_client_{.user_agent = std::string(kUserAgent),
                   .connect_timeout_seconds = 10,
                   .request_timeout_seconds = 120,
                   .max_redirects = 4},
      operation_lock_(std::make_unique<base::AsyncMutex>()),
      update_turn_(std::make_unique<base::AsyncMutex>()),
      settings_turn_(std::make_unique<base::AsyncMutex>()) {}

// Defined here because the header only forward-declares AsyncMutex, and unique_ptr needs the
// complete type to delete it.
AppState::~AppState() = default;

Result<std::shared_ptr<AppState>> AppState::create(const fs::path& data_dir) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(base::fs_error_text(error));

  const fs::path state_file = data_dir / "state.json";
  state::Database db = state::Database::defaults();
  KS_TRY_ASSIGN(bool exists, file_exists(state_file));
  if (exists) {
    KS_TRY_ASSIGN(std::string text, read_whole_file(state_file));
    auto parsed = state::read_database(text);
    if (!parsed) return fail(std::string(kCorruptStatePrefix) + parsed.error());
    db = std::move(*parsed);
  }

  // Each of these two steps copies the file while it still holds the older format, then overwrites
  // it. The comparisons chain, so a format 0 file passes through both blocks and leaves two
  // backups.
  if (db.format_version <= 1) {
    migrate_to_2(db);
    KS_TRY(back_up_state_file(state_file, data_dir / "state-before-0.2.json"));
    KS_TRY(write_database_file(state_file, db));
  }
  if (db.format_version == 2) {
    migrate_to_3(db);
    KS_TRY(back_up_state_file(state_file, data_dir / "state-before-0.3.json"));
    KS_TRY(write_database_file(state_file, db));
  }
  if (names_retired_ai_service(db.settings.provider_url)) {
    db.settings.provider_url = std::string(net::kAiService);
    KS_TRY(write_database_file(state_file, db));
  }
  // The maker's endpoints are not the player's to change; the next save writes them.
  db.settings.backup_url = std::string(net::kBackupService);
  db.settings.relay_url = std::string(net::kRelayService);
  // This write also carries the endpoints set just above; a file already at format 4 gets them at
  // a later save.
  if (db.format_version == 3) {
    migrate_to_4(db);
    KS_TRY(write_database_file(state_file, db));
  }

  // The constructor is private, which rules out make_shared.
  std::shared_ptr<AppState> state(new AppState(data_dir));
  **state->database.lock() = std::move(db);
  return state;
}

// save_mutex_ stays held from the snapshot to the end of the write, so an older snapshot cannot
// overwrite a newer one.
Result<void> AppState::save() {
  std::lock_guard save(save_mutex_);
  std::string text;
  {
    auto db = database.lock();
    if (!db) return fail(std::string(kDatabaseLockBroken));
    text = state::write_database(**db);
  }
  return base::atomic_write(state_file(), text);
}

Result<void> AppState::commit_now(const Change& change) {
  std::lock_guard save(save_mutex_);
  state::Database copy;
  std::string text;
  {
    auto db = database.lock();
    if (!db) return fail(std::string(kDatabaseLockBroken));
    copy = **db;
    KS_TRY(change(copy));
    text = state::write_database(copy);
  }
  KS_TRY(base::atomic_write(state_file(), text));
  // Locked afresh because the lock was dropped for the write. save_mutex_ has kept other commits
  // out since the copy was made, but an edit made directly through `database` in between would be
  // replaced here.
  auto db = database.lock();
  if (!db) return fail(std::string(kDatabaseLockBroken));
  **db = std::move(copy);
  return {};
}

// The coroutine frame owns both `change` and the turn until the pool work is done, which is why
// the work may hold `change` by reference.
boost::asio::awaitable<Result<void>> AppState::commit_update(Change change) {
  base::AsyncMutex::Guard turn = co_await update_turn_->lock();
  auto work = [this, &change] { return commit_now(change); };
  co_return co_await base::blocking(std::move(work));
}

Result<state::Instance> AppState::instance(std::string_view id) {
  auto db = database.lock();
  if (!db) return fail(std::string(kDatabaseLockBroken));
  for (const auto& instance : (*db)->instances)
    if (instance.id == id) return instance;
  return fail(std::string(kInstanceNotFound));
}

}  // namespace state
