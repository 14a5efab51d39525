#pragma once
// The one set of checks a settings save passes, shared by the core and the
// desktop host. The two programs have always answered with other sentences,
// taken the checks in another order and looked for the home folder in
// another way; those differences are the fields of a SettingsRules table
// each side passes in, so the checks themselves exist once.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {

inline constexpr std::size_t kMaxModelBytes = 120;

enum class SettingsCheck {
  // The provider address: each side answers it in its own way, so the
  // caller brings that step (see check_settings).
  kProvider,
  kMemory,
  kDownloadThreads,
  kLanguage,
  kLauncherBehavior,
  kPlayerName,
  kModel,
  kWorkFolder,
  // Every other setting only has to carry its own JSON type.
  kValueTypes,
};

struct SettingsRules {
  // The checks, in the order they run; a check not listed is not made.
  std::span<const SettingsCheck> order;
  std::string_view memory_invalid;
  std::string_view download_threads_invalid;
  std::string_view language_unsupported;
  std::string_view launcher_behavior_invalid;
  std::string_view player_name_invalid;
  std::string_view model_invalid;
  std::string_view work_folder_unreadable;
  std::string_view work_folder_too_broad;
  // Followed by the key whose value has the wrong JSON type.
  std::string_view value_mistyped;
  // The home folder a work folder may not be is HOME as written (else the
  // platform's home folder with its links resolved).
  bool home_as_written = false;
};

// Runs the checks of `rules.order` on the settings of one save; the first
// failure answers. A missing number counts as 0, a missing or non-text text
// fails its check, a missing or empty work folder passes. `provider` is the
// kProvider step. Answers the work folder with its links resolved (empty
// when none is set).
Result<std::string> check_settings(const json::object& settings, const SettingsRules& rules,
                                   const std::function<Result<void>()>& provider = nullptr);

}  // namespace state
