#pragma once
// The launcher's persistent records: the content of state.json and the
// forms in which the pages receive them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {

struct Settings {
  std::string provider_url;
  std::string model;
  std::string java_path;
  std::uint32_t memory_mb = 0;
  std::string player_name;
  std::string microsoft_client_id;
  bool minimize_on_launch = true;
  std::string launcher_behavior;
  std::string automation_dir;
  std::string api_interface;
  std::string backup_url;
  std::string relay_url;
  std::uint8_t download_threads = 16;
  bool auto_language = true;
  bool notifications = true;
  bool auto_safe_ai = true;
  std::string language;

  // Every member at its default; the player name follows default_player_name().
  static Settings defaults();
  bool operator==(const Settings&) const = default;
};

struct Instance {
  std::string id;
  std::string name;
  std::string version;
  std::string loader;
  std::string game_dir;  // the path's text, invalid UTF-8 replaced by U+FFFD
  bool managed = false;
  std::uint32_t memory_mb = 0;
  std::optional<std::uint64_t> last_played;
  std::uint64_t created_at = 0;
  bool auto_vantlock_game = false;
  bool operator==(const Instance&) const = default;
};

// The legacy single Microsoft account.
struct Account {
  std::string name;
  std::string uuid;
  std::uint64_t expires_at = 0;
  bool operator==(const Account&) const = default;
};

struct PlayerAccount {
  std::string id;
  std::string kind;  // "offline", "microsoft" or "yggdrasil"
  std::string name;
  std::string uuid;
  std::string server_url;
  std::string server_name;
  std::string login_name;
  bool operator==(const PlayerAccount&) const = default;
};

struct Database {
  Settings settings;
  std::vector<Instance> instances;
  std::optional<Account> account;
  std::vector<PlayerAccount> accounts;
  std::optional<std::string> active_account_id;
  std::uint32_t format_version = 0;

  // Default settings, nothing else, format 0: what a first start begins from.
  static Database defaults();
  bool operator==(const Database&) const = default;
};

inline constexpr std::uint32_t kCurrentFormatVersion = 4;

// The pretty, two-space form of state.json, members in table order, no final line break.
std::string write_database(const Database& database);

// Strict reader of state.json; the error is the reader's message with line and column.
Result<Database> read_database(std::string_view text);

// One Instance record in the same pretty form and with the same strict reader,
// for files that keep a single instance record.
std::string write_instance(const Instance& instance);
Result<Instance> read_instance(std::string_view text);

// Value forms for answers to the pages (keys in ascending order as JSON values are).
json::value instance_value(const Instance& instance);
// The same form where a command answers with a whole record.
void to_json(json::value& out, const Instance& instance);
json::value account_value(const Account& account);
json::value player_account_value(const PlayerAccount& account);
json::value settings_value(const Settings& settings);

// Settings as a command argument: missing members take their defaults, unknown
// members are ignored, null or a wrong type fails.
Result<Settings> settings_from_value(const json::value& value);

std::string default_player_name();
// 3 to 16 bytes, each an ASCII letter, digit or "_": the names the player-name rule accepts.
bool is_plain_player_name(std::string_view name);
Result<void> validate_memory(std::uint32_t memory_mb);
Result<void> validate_name(std::string_view name);
// `text` without Unicode white space at either end, as validate_name trims it.
std::string_view trim_white_space(std::string_view text);

inline constexpr std::string_view kMemoryInvalid = "内存须为 0（自动）或 512–32768 MB。";
inline constexpr std::string_view kNameInvalid = "名称须为 1–60 个字符。";

}  // namespace state
