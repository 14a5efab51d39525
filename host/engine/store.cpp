/*
 * Keeps a launcher's settings, instance list and account list in one JSON file, state.json. Each
 * request loads the file afresh, and the load fills in missing settings and lists, so the code
 * after it can take objects and arrays for granted. Changes run as a callback on the loaded tree
 * with the mutex held from load to write, and a callback that fails leaves the file as it was.
 * Since such a callback reports only a sentence, the kind of failure travels beside it in a
 * captured variable. Snapshots hold the mutex just for the load, then move the document's parts
 * into the answer.
 */
#include "host/engine/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/accounts/offline_account_rules.h"
#include "core/base/file_read.h"
#include "core/base/folders.h"
#include "core/base/offline_uuid.h"
#include "core/base/paths.h"
#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"
#include "core/state/secrets.h"
#include "core/state/settings_rules.h"
#include "host/engine/files.h"
#include "host/engine/instance_entry.h"
#include "platform/platform_identity.h"

namespace fs = std::filesystem;

namespace engine {
namespace {

constexpr std::string_view kProviderKeySecret = "provider-key";
// Counts every directory entry looked at, not just accepted archives: the 1001st entry ends the
// scan.
constexpr std::size_t kMaxArchiveEntries = 1000;
constexpr std::uintmax_t kMaxArchiveBytes = 16'384;

// A missing key, a value of another type and an empty string all give the same empty view. The
// view points into `object`, so it must not be used once that value is changed or moved.
std::string_view text_or_empty(const json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->value().is_string()) return {};
  return it->value().get_string();
}

// A JSON number with a whole value, as an integer; nothing otherwise.
std::optional<std::int64_t> whole_number(const json::value* value) {
  if (!value) return std::nullopt;
  if (auto i = json::as_int(*value)) return *i;
  if (value->is_uint64()) return std::nullopt;  // beyond every range asked for
  if (const double* d = value->if_double()) {
    // 4096.0 gives 4096 while 2.5 gives nothing. The bound of 9.0e18 lies below 2^63 (about
    // 9.22e18), so the cast cannot overflow, which would be undefined behaviour.
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::abs(*d) < 9.0e18)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

bool is_player_name(std::string_view name) {
  return state::is_plain_player_name(name);
}

// Gives a copy, so the source object stays whole and the caller may store the result elsewhere in
// the same document.
json::value member_or_null(const json::object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? json::value(nullptr) : it->value();
}

// Use this only on a document that came through load(): indexing a missing key inserts a null, and
// as_object() throws on anything but an object.
json::object& settings_of(json::object& document) {
  return document["settings"].as_object();  // read() made it an object
}

json::array& accounts_of(json::object& document) {
  return document["accounts"].as_array();  // read() made it an array
}

}  // namespace

// Also serves as the list of known setting keys: load() fills gaps from it, and save_settings()
// copies just the keys found here. A key missing here is therefore neither filled in nor saved
// from the page.
json::object DefaultSettings() {
  json::value defaults = state::settings_value(state::Settings::defaults());
  json::object settings = std::move(defaults.as_object());
  const char* user = std::getenv("USER");
  settings["player_name"] = user && is_player_name(user) ? user : "Player";
  return settings;
}

const state::SettingsRules& settings_rules() {
  // The order decides which sentence is shown when several settings are wrong: with both the
  // memory and the language out of range, the memory sentence comes back.
  static constexpr state::SettingsCheck kOrder[] = {
      state::SettingsCheck::kMemory,     state::SettingsCheck::kDownloadThreads,
      state::SettingsCheck::kLanguage,   state::SettingsCheck::kLauncherBehavior,
      state::SettingsCheck::kPlayerName, state::SettingsCheck::kProvider,
      state::SettingsCheck::kModel,      state::SettingsCheck::kWorkFolder,
      state::SettingsCheck::kValueTypes,
  };
  static const state::SettingsRules rules{
      .order = kOrder,
      .memory_invalid = kMemoryInvalid,
      .download_threads_invalid = kThreadsInvalid,
      .language_unsupported = kLanguageInvalid,
      .launcher_behavior_invalid = kBehaviorInvalid,
      .player_name_invalid = kPlayerNameInvalid,
      .model_invalid = kModelInvalid,
      .work_folder_unreadable = kWorkFolderUnreadable,
      .work_folder_too_broad = kWorkFolderTooBroad,
      .value_mistyped = kSettingMistyped,
      .home_as_written = true,
  };
  return rules;
}

const accounts::OfflineAccountRules& offline_rules() {
  static constexpr accounts::OfflineAccountRules rules{
      .name_invalid = kPlayerNameInvalid,
      .accounts_full = kTooManyAccounts,
      .name_taken = kOfflineExists,
  };
  return rules;
}

host::link::Outcome<> check_settings(const json::object& settings,
                                     std::string_view stored_provider) {
  // The callback can return only a sentence, so it sets the kind here. Every failure other than an
  // unknown provider address keeps kOther.
  host::link::Why why = host::link::Why::kOther;
  auto checked = state::check_settings(settings, settings_rules(), [&]() -> Result<void> {
    auto it = settings.find("provider_url");
    if (it == settings.end() || !it->value().is_string()) return fail(std::string(kProviderFixed));
    const std::string_view provider = it->value().get_string();
    // Passes the built-in address, or the one already stored. The emptiness test matters when
    // nothing is stored: without it an empty given address would equal the empty stored one and
    // pass.
    if (provider != net::kAiService && (stored_provider.empty() || provider != stored_provider)) {
      why = host::link::Why::kNeedsCore;
      return fail(std::string(kErrCustomProvider));
    }
    return {};
  });
  if (!checked) return host::link::failure(checked.error(), why);
  return {};
}

json::object fresh_document() {
  json::object settings = DefaultSettings();
  // An own copy of the name, because `settings` is moved into the document below while the name is
  // still needed for the account.
  const std::string name(settings["player_name"].get_string());
  // The account id is built from this value, and add_offline() builds ids the same way, so both
  // places must keep the same "offline-" form.
  const std::string uuid = base::offline_uuid(name);
  json::object account{
      {"id", "offline-" + uuid}, {"kind", "offline"}, {"name", name},    {"uuid", uuid},
      {"server_url", ""},        {"server_name", ""}, {"login_name", ""}};
  json::object document;
  // Stays null while an offline account is active; delete_offline() fills it when a "microsoft"
  // entry becomes the active one.
  document["account"] = nullptr;
  document["settings"] = std::move(settings);
  document["instances"] = json::array();
  document["accounts"] = json::array{std::move(account)};
  document["active_account_id"] = "offline-" + uuid;
  document["format_version"] = 4;
  return document;
}

Result<std::unique_ptr<Store>> Store::create(const fs::path& data_dir) {
  std::error_code error;
  fs::path root = fs::absolute(data_dir, error);
  if (error) return fail(base::fs_error_text(error));
  root = root.lexically_normal();
  // A trailing slash survives normalizing: "/data/x/" has no filename, and its parent path is
  // "/data/x". The root folder itself also has no filename and is left alone.
  if (root.has_filename() == false && root != root.root_path()) root = root.parent_path();
  KS_TRY(base::create_folders(root, 0700));
  std::unique_ptr<Store> store(new Store(root));
  struct stat info {};
  const fs::path state = root / "state.json";
  // lstat() does not follow links, so a dangling link counts as present and nothing is written.
  // Errors other than ENOENT do not lead to a write either.
  if (::lstat(state.c_str(), &info) != 0 && errno == ENOENT) {
    // The empty action is enough: load() answers a missing file with the fresh document, and
    // update() then writes it.
    KS_TRY(store->update([](json::object&) -> Result<void> { return {}; }));
  }
  return store;
}

Result<json::object> Store::load(boost::json::storage_ptr storage, std::size_t* size) const {
  const fs::path path = root_ / "state.json";
  std::error_code error;
  // Turns away an oversized file before any of it is read. An error here is ignored because a
  // missing file is dealt with below, and the read has the same limit in case the file grows in
  // between.
  if (auto bytes_on_disk = fs::file_size(path, error); !error && bytes_on_disk > kMaxStateBytes)
    return fail(std::string(kStateTooLarge));
  json::object document(storage);
  {
    auto bytes = base::read_file_up_to(path, kMaxStateBytes);
    if (!bytes) {
      // Only a file known to be missing is replaced by the fresh document. Any other read failure
      // is returned, since update() would otherwise write defaults over a file that exists but
      // could not be read.
      if (!fs::exists(path, error) && !error) {
        // The fresh tree uses default memory; assigning it copies the values into the storage
        // `document` was made with. `size` is not set on this path, so the caller's 0 stands.
        document = fresh_document();
      } else {
        return fail(bytes.error());
      }
    } else {
      // The read worked but gave no text, which is how a file over the limit shows itself.
      if (!*bytes) return fail(std::string(kStateTooLarge));
      if (size) *size = (*bytes)->size();
      auto parsed = base::parse(**bytes, storage);
      if (!parsed) return fail(std::string(kStateUnreadable) + parsed.error());
      if (parsed->is_null()) return fail(std::string(kStateNull));
      if (!parsed->is_object())
        return fail(std::string(kStateUnreadable) + "the document is not a JSON object");
      document = std::move(parsed->as_object());
    }
  }  // the text goes before the document is worked on

  json::object defaults = DefaultSettings();
  json::value& settings = document["settings"];
  // Settings of any other type are replaced as a whole by the defaults. Inside a proper object,
  // only absent keys are added, so a stored value stays even if its type is wrong.
  if (!settings.is_object()) settings = defaults;
  json::object& stored = settings.as_object();
  for (auto& member : defaults)
    if (!stored.contains(member.key())) stored[member.key()] = member.value();

  // A missing or null list becomes an empty one. Anything else that is not an array is an error
  // instead of being replaced, because the next update would then erase what was there.
  for (std::string_view key : {"instances", "accounts"}) {
    json::value& list = document[key];
    if (list.is_null()) list = json::array();
    if (!list.is_array()) return fail(std::string(kListsInvalid));
  }
  return document;
}

// The hint only sizes the buffer: a file of 160,000 bytes asks for 160,000 + 10,000 + 4,096 =
// 174,096, and a fresh document with hint 0 asks for 4,096.
Result<void> Store::write(const json::object& document, std::size_t size_hint) const {
  // Room for the text as long as it was, plus a little for what changed.
  return atomic_write(root_ / "state.json",
                      state_text(document, size_hint + size_hint / 16 + 4096));
}

// Uses default memory instead of an arena, so the returned document may outlive the call.
Result<json::object> Store::read() {
  std::lock_guard lock(mu_);
  return load({}, nullptr);
}

// The mutex is not recursive, so `action` must not call read(), update() or any method built on
// them for the same store.
Result<void> Store::update(const std::function<Result<void>(json::object&)>& action) {
  std::lock_guard lock(mu_);
  // The document lives for this call only: its values come from one arena
  // that goes in a single step, instead of one allocation and one free each.
  boost::json::monotonic_resource arena;
  std::size_t size = 0;
  // Declared after the arena, and so destroyed before it; the other order would leave the
  // document's values pointing into released memory.
  KS_TRY_ASSIGN(json::object document, load(boost::json::storage_ptr(&arena), &size));
  KS_TRY(action(document));
  return write(document, size);
}

Result<void> validate_settings(const json::object& settings, std::string_view stored_provider) {
  if (auto checked = check_settings(settings, stored_provider); !checked)
    return fail(std::move(checked.error().sentence));
  return {};
}

host::link::Outcome<> Store::save_settings(const json::object& given) {
  // update() hands back a sentence alone, so the kind leaves the callback through this variable. A
  // failed load or write never touches it and is reported as kOther.
  host::link::Why why = host::link::Why::kOther;
  Result<void> saved = update([&given, &why](json::object& document) -> Result<void> {
    json::object& stored = settings_of(document);
    // The stored address is taken before the loop below can replace it, so a custom address
    // already in the file can be saved again.
    if (auto valid = check_settings(given, text_or_empty(stored, "provider_url")); !valid) {
      why = valid.error().kind;
      return fail(std::move(valid.error().sentence));
    }
    // Goes through the known keys, not the given ones: unknown keys from the page are dropped, and
    // known ones it left out keep their stored value. The player name is skipped because it
    // follows the active account.
    for (const auto& member : DefaultSettings()) {
      const std::string_view key = member.key();
      auto it = given.find(key);
      if (it == given.end() || key == "player_name") continue;
      if (key == "memory_mb" || key == "download_threads") {
        // Stores a plain integer even when the page sent 4096.0. The dereference relies on the
        // memory and thread checks having passed above.
        stored[key] = *whole_number(&it->value());
      } else {
        stored[key] = it->value();
      }
    }
    // Set after the loop, so these two addresses replace whatever the page sent for them.
    stored["backup_url"] = net::kBackupService;
    stored["relay_url"] = net::kRelayService;
    // Derived after the loop from the behaviour just saved, overriding any value the page sent:
    // "unchanged" gives false, everything else true.
    stored["minimize_on_launch"] = text_or_empty(stored, "launcher_behavior") != "unchanged";
    return {};
  });
  if (!saved) return host::link::failure(saved.error(), why);
  return {};
}

Result<std::vector<state::Instance>> Store::instances() {
  KS_TRY_ASSIGN(json::object document, read());
  std::vector<state::Instance> instances;
  for (const json::value& entry : document["instances"].as_array()) {
    // One bad entry does not hide the others. It also stays in the file, since this path writes
    // nothing.
    auto instance = instance_from(entry);
    if (!instance) {
      std::fprintf(stderr, "Skipped an unreadable instance entry in state.json: %s\n",
                   instance.error().c_str());
      continue;
    }
    instances.push_back(std::move(*instance));
  }
  return instances;
}

Result<state::Instance> Store::instance(std::string_view id) {
  KS_TRY_ASSIGN(std::vector<state::Instance> instances, instances());
  // Should two entries share an id, the first one in the list wins.
  for (state::Instance& instance : instances)
    if (instance.id == id) return std::move(instance);
  return fail(std::string(kNoSuchInstance));
}

std::vector<state::Instance> Store::archives(const json::object& document) const {
  std::vector<state::Instance> kept;
  std::error_code error;
  fs::directory_iterator folder(root_ / "archives", error);
  if (error || folder == fs::directory_iterator()) return kept;  // the usual case
  // Ids still in the instance list are collected first, so that an archive of an instance that is
  // still listed is not offered. The set holds views, so `document` must not change during the
  // scan.
  std::set<std::string_view, std::less<>> current;  // into `document`, which outlives it
  if (auto it = document.find("instances"); it != document.end() && it->value().is_array())
    for (const json::value& entry : it->value().get_array())
      if (auto id = json::text_member(entry, "id")) current.emplace(*id);
  // Owns its strings, unlike `current`, because each parsed instance is gone or moved away when
  // its turn in the loop ends.
  std::set<std::string, std::less<>> seen;
  std::size_t looked_at = 0;
  for (auto it = folder; it != fs::directory_iterator(); it.increment(error)) {
    if (error || ++looked_at > kMaxArchiveEntries) break;
    // Kept apart from `error`, which ends the whole scan; trouble with one entry only skips that
    // entry.
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || entry_error) continue;
    auto bytes = base::read_file_up_to(it->path(), kMaxArchiveBytes);
    if (!bytes || !*bytes) continue;
    auto parsed = base::parse(**bytes);
    if (!parsed) continue;
    auto instance = instance_from(*parsed);
    if (!instance || instance->id.empty() || current.contains(instance->id) ||
        seen.contains(instance->id))
      continue;
    // The id is recorded before the instance is moved from on the next line. Among files with the
    // same id, the first one the directory yields is kept.
    seen.insert(instance->id);
    kept.push_back(std::move(*instance));
  }
  // Directory order is unspecified, hence the sort. Names compare by bytes, so "Zed" comes before
  // "alpha", and equal names keep the order in which they were found.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return kept;
}

Result<json::value> Store::account_view() {
  KS_TRY_ASSIGN(json::object document, read());
  return json::value(json::object{
      {"notice", nullptr},
      {"accounts", member_or_null(document, "accounts")},
      {"active_account_id", member_or_null(document, "active_account_id")},
      {"player_name", member_or_null(settings_of(document), "player_name")},
      {"account", member_or_null(document, "account")},
  });
}

host::link::Outcome<json::value> Store::add_offline(std::string_view given) {
  KS_TRY_ASSIGN(const std::string name, accounts::offline_account_name(given, offline_rules()));
  // Lives outside the callback in default memory: the list gets a copy, and this one survives the
  // end of the update's arena to become the answer.
  json::object made;
  KS_TRY(update([&](json::object& document) -> Result<void> {
    json::array& accounts = accounts_of(document);
    std::vector<accounts::ListedAccount> listed;
    listed.reserve(accounts.size());
    // Entries that are not objects are passed over, while an object lacking a kind or name is
    // still listed, with empty text in its place.
    for (const json::value& entry : accounts)
      if (entry.is_object())
        listed.push_back({json::text_member(entry, "kind").value_or(""),
                          json::text_member(entry, "name").value_or("")});
    KS_TRY(accounts::room_for_offline_account(listed, name, offline_rules()));
    const std::string uuid = base::offline_uuid(name);
    made = json::object{
        {"id", "offline-" + uuid}, {"kind", "offline"}, {"name", name},    {"uuid", uuid},
        {"server_url", ""},        {"server_name", ""}, {"login_name", ""}};
    accounts.push_back(made);
    // The new account becomes active at once, so the id, the player name and the null `account`
    // have to change together, as in select_account().
    document["active_account_id"] = "offline-" + uuid;
    settings_of(document)["player_name"] = name;
    document["account"] = nullptr;
    return {};
  }));
  return json::value(std::move(made));
}

host::link::Outcome<> Store::select_account(std::string_view id) {
  host::link::Why why = host::link::Why::kOther;
  Result<void> selected = update([id, &why](json::object& document) -> Result<void> {
    for (const json::value& entry : accounts_of(document)) {
      // An entry without an id gives an empty optional, which equals no string, not even an empty
      // `id`.
      if (!entry.is_object() || json::text_member(entry, "id") != id) continue;
      if (json::text_member(entry, "kind") != "offline") {
        why = host::link::Why::kNeedsCore;
        return fail(std::string(kErrNeedsCore));
      }
      document["active_account_id"] = std::string(id);
      settings_of(document)["player_name"] = member_or_null(entry.get_object(), "name");
      document["account"] = nullptr;
      return {};
    }
    return fail(std::string(kNoSuchAccount));
  });
  if (!selected) return host::link::failure(selected.error(), why);
  return {};
}

host::link::Outcome<> Store::delete_offline(std::string_view id) {
  host::link::Why why = host::link::Why::kOther;
  Result<void> deleted = update([id, &why](json::object& document) -> Result<void> {
    json::array& accounts = accounts_of(document);
    // Made with the list's own storage, so the move back into `accounts` takes over the memory
    // instead of copying each entry.
    json::array remaining(accounts.storage());
    bool found = false;
    for (const json::value& entry : accounts) {
      // Entries that are not objects are dropped for good when the list is written back. The
      // takeover below depends on this, as it treats the first remaining entry as an object
      // without checking.
      if (!entry.is_object()) continue;
      // Only the first match is removed; a later entry with the same id stays in the list.
      if (!found && json::text_member(entry, "id") == id) {
        if (json::text_member(entry, "kind") != "offline") {
          why = host::link::Why::kNeedsCore;
          return fail(std::string(kErrNeedsCore));
        }
        found = true;
        continue;
      }
      remaining.push_back(entry);
    }
    if (!found) return fail(std::string(kNoSuchAccount));
    accounts = std::move(remaining);
    const json::value& active = document["active_account_id"];
    // The active account changes only when it was the one deleted. With A and B listed and A
    // active, deleting B leaves A active, while deleting A makes B active and takes its name as
    // the player name. If nothing remains, both account fields are null and the player name stays.
    if (active.is_string() && active.get_string() == id) {
      document["active_account_id"] = nullptr;
      document["account"] = nullptr;
      if (!accounts.empty()) {
        const json::value& first_value = accounts.front();
        const json::object& first = first_value.get_object();
        document["active_account_id"] = member_or_null(first, "id");
        settings_of(document)["player_name"] = member_or_null(first, "name");
        if (json::text_member(first_value, "kind") == "microsoft")
          document["account"] = json::object{{"name", member_or_null(first, "name")},
                                             {"uuid", member_or_null(first, "uuid")},
                                             {"expires_at", 0}};
      }
    }
    return {};
  });
  if (!deleted) return host::link::failure(deleted.error(), why);
  return {};
}

Result<json::value> Store::snapshot(bool online, const std::vector<std::string>& running,
                                    const MemoryProbe& memory) {
  // The answer shares the document's arena, which goes with the answer.
  return snapshot_in(boost::json::make_shared_resource<boost::json::monotonic_resource>(), online,
                     running, memory, nullptr);
}

Result<std::string> Store::snapshot_text(bool online, const std::vector<std::string>& running,
                                         const MemoryProbe& memory) {
  // Nothing outlives the call, so the arena needs no reference count.
  boost::json::monotonic_resource arena;
  std::size_t size = 0;
  KS_TRY_ASSIGN(json::value answer,
                snapshot_in(boost::json::storage_ptr(&arena), online, running, memory, &size));
  std::string text;
  text.reserve(size + 4096);  // the compact form is shorter than the file's
  json::append_compact(text, answer);
  return text;
}

Result<json::value> Store::snapshot_in(boost::json::storage_ptr arena, bool online,
                                       const std::vector<std::string>& running,
                                       const MemoryProbe& memory, std::size_t* size) {
  // The answer is made of the document's own values, moved rather than
  // copied, so both take their memory from the same place.
  json::object document(arena);
  {
    // The lock covers the load alone. Scanning the archives, looking up the secret and probing the
    // memory work on this private copy, so they do not hold up updates.
    std::lock_guard lock(mu_);
    KS_TRY_ASSIGN(document, load(arena, size));
  }
  json::array archived(arena);
  // Has to come before the instances are moved into the answer: archives() reads them from
  // `document` to leave out ids still in use.
  for (const state::Instance& instance : archives(document))
    archived.push_back(state::instance_value(instance));
  json::array running_ids(arena);
  for (const std::string& id : running) running_ids.emplace_back(id);
  // A view into the settings, so it is used up before they are moved out below.
  const std::string_view provider = text_or_empty(settings_of(document), "provider_url");
  // The built-in service counts as configured without a stored key; for other addresses only the
  // secret's existence is asked, and its value is not read here.
  const bool key_configured =
      provider == net::kAiService || state::secret_exists(kProviderKeySecret);
  json::object answer(arena);
  // One place for each of the twelve members set below. Growing step by step would leave the
  // outgrown tables in the arena until it is released.
  answer.reserve(12);
  answer["settings"] = std::move(document["settings"]);
  answer["instances"] = std::move(document["instances"]);
  answer["archives"] = std::move(archived);
  answer["account"] = member_or_null(document, "account");
  answer["accounts"] = std::move(document["accounts"]);
  answer["active_account_id"] = member_or_null(document, "active_account_id");
  answer["online"] = online;
  answer["key_configured"] = key_configured;
  answer["running"] = std::move(running_ids);
  answer["data_dir"] = root_.string();
  answer["platform"] = platform::this_platform().platform_name;
  // Calling an empty std::function would throw, so a missing probe gives null.
  answer["memory"] = memory ? memory() : json::value(nullptr);
  return json::value(std::move(answer));
}

}  // namespace engine
