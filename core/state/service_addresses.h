#pragma once
// The built-in addresses of the maker's services: one table, values of the
// build. Test builds keep these names and redirect connections instead.

#include <string_view>

namespace services {

// The built-in AI service (an HTTPS origin, default of `provider_url`).
inline constexpr std::string_view kAiService = "https://ai.vantlock.app";
// The host of the retired built-in AI service; state.json may still name it.
inline constexpr std::string_view kRetiredAiHost = "api.vantlock.net";
// The backup service (default and forced value of `backup_url`).
inline constexpr std::string_view kBackupService = "https://backup.vantlock.app/vantlock/backup/backup.php";
// The multiplayer relay (default and forced value of `relay_url`).
inline constexpr std::string_view kRelayService = "wss://relay.vantlock.app/realy";

}  // namespace services
