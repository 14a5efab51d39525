/*
 * Checks the settings of one save in the order its caller's rules table gives and answers the
 * resolved work folder. check_settings looks up each value in the JSON object, passes it to small
 * helpers for numbers, allowed words and folders, and stops at the first refusal with the caller's
 * own sentence. Nothing is written to the settings, so the resolved folder reaches the caller only
 * as the return value.
 */
#include "core/state/settings_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include "core/state/records.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;

namespace state {
namespace {

constexpr std::string_view kLanguages[] = {"auto", "zh-CN", "en", "ru"};
constexpr std::string_view kLauncherBehaviors[] = {"minimize", "minimize_restore", "unchanged"};
// Only JSON types are checked against these two lists; the numeric settings are in neither and
// have checks of their own.
constexpr std::string_view kTextKeys[] = {
    "provider_url",      "model",          "java_path",     "player_name", "microsoft_client_id",
    "launcher_behavior", "automation_dir", "api_interface", "backup_url",  "relay_url",
    "language"};
constexpr std::string_view kFlagKeys[] = {"minimize_on_launch", "auto_language", "notifications",
                                          "auto_safe_ai"};

// An absent value is refused, and the comparison is exact, so "EN" does not match "en".
template <std::size_t N>
bool one_of(std::optional<std::string_view> value, const std::string_view (&allowed)[N]) {
  return value && std::ranges::find(allowed, *value) != std::end(allowed);
}

// A JSON number with a whole value, as an integer; a missing one counts as 0.
std::optional<std::int64_t> whole_number(const json::value* value) {
  if (!value) return 0;
  if (auto i = json::as_int(*value)) return *i;
  if (const double* d = value->if_double()) {
    // Accepts 4096.0 as 4096 and refuses 4096.5. The bound lies below the 64-bit limit of about
    // 9.22e18, so the cast cannot overflow.
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::abs(*d) < 9.0e18)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Nothing is answered when no home is known; work_folder then skips its comparison with home.
std::optional<fs::path> home_folder(bool as_written) {
  if (as_written) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home).lexically_normal();
  }
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  std::error_code error;
  // Tolerates a path whose last parts do not exist. If resolving fails, the unresolved home is
  // used instead of none.
  fs::path resolved = fs::weakly_canonical(*home, error);
  return error ? *home : resolved;
}

Result<std::string> work_folder(const json::value* given, const SettingsRules& rules) {
  // A value that is not text is treated like a missing one and passes here; kValueTypes refuses it
  // if that check is listed.
  const std::string_view text =
      given && given->is_string() ? std::string_view(given->get_string()) : std::string_view();
  if (text.empty()) return std::string();
  std::error_code error;
  // canonical needs the path to exist and resolves links, so a link to the home folder or to the
  // root is judged by where it leads.
  const fs::path resolved = fs::canonical(fs::path(text), error);
  if (error) return fail(std::string(rules.work_folder_unreadable));
  const bool folder = fs::is_directory(resolved, error);
  // The root is its own parent path, which no other resolved folder is.
  const bool root = resolved == resolved.parent_path();
  const auto home = home_folder(rules.home_as_written);
  if (!folder || root || (home && *home == resolved))
    return fail(std::string(rules.work_folder_too_broad));
  return resolved.string();
}

}  // namespace

Result<std::string> check_settings(const json::object& settings, const SettingsRules& rules,
                                   const std::function<Result<void>()>& provider) {
  auto find = [&settings](std::string_view key) -> const json::value* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->value();
  };
  auto text = [&find](std::string_view key) -> std::optional<std::string_view> {
    const json::value* value = find(key);
    if (!value) return std::nullopt;
    return json::as_text(*value);
  };
  auto refuse = [](std::string_view sentence) -> Result<std::string> {
    return fail(std::string(sentence));
  };

  // Stays empty unless kWorkFolder is among the checks and a folder is set.
  std::string resolved_folder;
  for (const SettingsCheck check : rules.order) {
    switch (check) {
      case SettingsCheck::kProvider:
        // Without a provider callback this step passes.
        if (provider) KS_TRY(provider());
        break;
      case SettingsCheck::kMemory: {
        auto mb = whole_number(find("memory_mb"));
        // The range is checked before the narrowing cast: 4294967296 would otherwise wrap to 0 and
        // be validated as that.
        if (!mb || *mb < 0 || *mb > std::numeric_limits<std::uint32_t>::max() ||
            !validate_memory(static_cast<std::uint32_t>(*mb)))
          return refuse(rules.memory_invalid);
        break;
      }
      case SettingsCheck::kDownloadThreads: {
        auto threads = whole_number(find("download_threads"));
        // A missing value counts as 0 and is therefore refused as below 1.
        if (!threads || *threads < 1 || *threads > 32)
          return refuse(rules.download_threads_invalid);
        break;
      }
      case SettingsCheck::kLanguage:
        if (!one_of(text("language"), kLanguages)) return refuse(rules.language_unsupported);
        break;
      case SettingsCheck::kLauncherBehavior:
        if (!one_of(text("launcher_behavior"), kLauncherBehaviors))
          return refuse(rules.launcher_behavior_invalid);
        break;
      case SettingsCheck::kPlayerName: {
        auto name = text("player_name");
        if (!name || !is_plain_player_name(*name)) return refuse(rules.player_name_invalid);
        break;
      }
      case SettingsCheck::kModel: {
        auto model_id = text("model");
        // The limit is in bytes, not characters, so non-ASCII names reach it sooner. A name made
        // only of white space is refused too.
        if (!model_id || model_id->size() > kMaxModelBytes || trim_white_space(*model_id).empty())
          return refuse(rules.model_invalid);
        break;
      }
      case SettingsCheck::kWorkFolder: {
        KS_TRY_ASSIGN(resolved_folder, work_folder(find("automation_dir"), rules));
        break;
      }
      case SettingsCheck::kValueTypes:
        // Missing keys pass; only a present value of the wrong type is refused, with its key
        // appended to the sentence.
        for (std::string_view key : kTextKeys)
          if (const json::value* value = find(key); value && !value->is_string())
            return fail(std::string(rules.value_mistyped) + std::string(key));
        for (std::string_view key : kFlagKeys)
          if (const json::value* value = find(key); value && !value->is_bool())
            return fail(std::string(rules.value_mistyped) + std::string(key));
        break;
    }
  }
  return resolved_folder;
}

}  // namespace state
