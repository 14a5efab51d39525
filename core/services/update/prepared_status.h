#pragma once
// What the pages are shown of a prepared (silent) update.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"

namespace services::update {

inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kRestarting = "restarting";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kError = "error";

struct PreparedUpdateStatus {
  std::string phase{kIdle};
  std::optional<std::string> version;
  bool silent_update = false;
  bool ready = false;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  // The running launcher's version, and that version again when this
  // launcher was started by the install of it.
  std::string installed_version;
  std::optional<std::string> updated_to;
  bool operator==(const PreparedUpdateStatus&) const = default;
};

// The reply and event form, keys in their fixed order, absent values as
// null; the installed version and the update just done come last.
json::value to_json(const PreparedUpdateStatus& status);

}  // namespace services::update
