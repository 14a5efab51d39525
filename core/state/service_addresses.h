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

// Java runtime packages: the vendors' metadata service and release hosts, and
// the two university mirrors of the Temurin repository.
inline constexpr std::string_view kJavaMetadataService = "https://api.adoptium.net";
inline constexpr std::string_view kTemurinReleaseHost = "github.com";
inline constexpr std::string_view kZuluDownloadHost = "cdn.azul.com";
inline constexpr std::string_view kJavaMirrorTsinghua = "https://mirrors.tuna.tsinghua.edu.cn/Adoptium";
inline constexpr std::string_view kJavaMirrorNanjing = "https://mirror.nju.edu.cn/adoptium";

}  // namespace services
