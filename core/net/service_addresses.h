#pragma once
// The built-in addresses of the maker's services: one table, values of the
// build. Test builds keep these names and redirect connections instead.

#include <string>
#include <string_view>
#include <vector>

namespace net {

// The built-in AI service (an HTTPS origin, default of `provider_url`).
inline constexpr std::string_view kAiService = "https://ai.vantlock.app";
// The product's web page, opened for the player from the settings.
inline constexpr std::string_view kProductWebsite = "https://vantlock.app";
// The host of the retired built-in AI service; state.json may still name it.
inline constexpr std::string_view kRetiredAiHost = "api.vantlock.net";
// The backup service (default and forced value of `backup_url`).
inline constexpr std::string_view kBackupService =
    "https://backup.vantlock.app/vantlock/backup/backup.php";
// The launcher's own update feed.
inline constexpr std::string_view kUpdateFeed =
    "https://update.vantlock.app/vantlock/software/up.php";
// The multiplayer relay (default and forced value of `relay_url`).
inline constexpr std::string_view kRelayService = "wss://relay.vantlock.app/realy";
// Where a UDP socket is connected to learn which local address faces the
// internet; connecting sends nothing there.
inline constexpr std::string_view kRouteProbeHost = "1.1.1.1";
inline constexpr std::string_view kRouteProbePort = "443";

// Java runtime packages: the vendors' metadata service and release hosts, and
// the two university mirrors of the Temurin repository.
inline constexpr std::string_view kJavaMetadataService = "https://api.adoptium.net";
inline constexpr std::string_view kTemurinReleaseHost = "github.com";
inline constexpr std::string_view kZuluDownloadHost = "cdn.azul.com";
inline constexpr std::string_view kJavaMirrorTsinghua =
    "https://mirrors.tuna.tsinghua.edu.cn/Adoptium";
inline constexpr std::string_view kJavaMirrorNanjing = "https://mirror.nju.edu.cn/adoptium";

// Hosts of the download allow-list, by role. The official game services,
// the loader services and Mavens, and the catalogue are public services; the
// trusted mirrors stand in for the official hosts (mirror 1 serves the same
// paths under its own layout).
inline constexpr std::string_view kGameMetadataHost = "piston-meta.mojang.com";
inline constexpr std::string_view kGameDownloadHost = "piston-data.mojang.com";
inline constexpr std::string_view kGameLegacyMetadataHost = "launchermeta.mojang.com";
inline constexpr std::string_view kGameLegacyDownloadHost = "launcher.mojang.com";
inline constexpr std::string_view kGameLibraryHost = "libraries.minecraft.net";
inline constexpr std::string_view kGameAssetHost = "resources.download.minecraft.net";
inline constexpr std::string_view kFabricMetadataHost = "meta.fabricmc.net";
inline constexpr std::string_view kQuiltMetadataHost = "meta.quiltmc.org";
inline constexpr std::string_view kQuiltMavenHost = "maven.quiltmc.org";
inline constexpr std::string_view kForgeMavenHost = "maven.minecraftforge.net";
inline constexpr std::string_view kForgeFilesHost = "files.minecraftforge.net";
inline constexpr std::string_view kNeoForgeMavenHost = "maven.neoforged.net";
inline constexpr std::string_view kFabricMavenHost = "maven.fabricmc.net";
inline constexpr std::string_view kTerraformersMavenHost = "maven.terraformersmc.com";
inline constexpr std::string_view kMavenCentralHost = "repo1.maven.org";
inline constexpr std::string_view kMavenMirrorHost = "maven.aliyun.com";
inline constexpr std::string_view kTrustedMirror1Host = "bmclapi2.bangbang93.com";
inline constexpr std::string_view kTrustedMirror2Host = "mirror2.vantlock.app";
inline constexpr std::string_view kTrustedMirror3Host = "mirror3.vantlock.app";
inline constexpr std::string_view kModrinthApiHost = "api.modrinth.com";
inline constexpr std::string_view kModrinthCdnHost = "cdn.modrinth.com";

// The two reachability probes: a major search engine's home page in mainland
// China and an international one. Used for nothing else.
inline constexpr std::string_view kReachabilityProbeChina = "https://www.baidu.com/";
inline constexpr std::string_view kReachabilityProbeWorld = "https://www.google.com/";

// Accounts: the Microsoft identity platform's consumer endpoints, Xbox Live
// user authentication and XSTS with their relying parties, the game services,
// the official profile, session and texture hosts, and the release host of
// the authentication agent.
inline constexpr std::string_view kMicrosoftOauthBase =
    "https://login.microsoftonline.com/consumers/oauth2/v2.0";
inline constexpr std::string_view kXboxUserAuthHost = "user.auth.xboxlive.com";
inline constexpr std::string_view kXboxRelyingParty = "http://auth.xboxlive.com";
inline constexpr std::string_view kXstsHost = "xsts.auth.xboxlive.com";
inline constexpr std::string_view kGameServicesHost = "api.minecraftservices.com";
inline constexpr std::string_view kGameServicesRelyingParty = "rp://api.minecraftservices.com/";
inline constexpr std::string_view kProfileLookupHost = "api.mojang.com";
inline constexpr std::string_view kSessionHost = "sessionserver.mojang.com";
inline constexpr std::string_view kTextureHost = "textures.minecraft.net";
inline constexpr std::string_view kAgentReleaseHost = "authlib-injector.yushi.moe";
// The page where a player enters a device sign-in code.
inline constexpr std::string_view kMicrosoftDeviceLoginPage = "https://www.microsoft.com/link";

// The SHA-256 digests (lower-case hexadecimal) of the authentication agent
// releases this build lets a game load, set by the build configuration
// (KESTROVE_AGENT_SHA256); test builds add those of the test endpoints file.
// Empty: any release that matches its published checksum.
std::vector<std::string> pinned_agent_digests();

// The base64 of the minisign public-key file that launcher updates are
// signed for, set by the build configuration (KESTROVE_UPDATE_PUBLIC_KEY);
// test builds take the test endpoints file's instead when it names one.
std::string update_public_key();

}  // namespace net
