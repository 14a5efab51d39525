/*
 * Turns an official URL into the ordered list of URLs to try, using fixed tables that map a host
 * to mirror prefixes. Both candidate functions strip the scheme and host with `after_prefix`, then
 * append what is left to a mirror's base and path. A URL that matches no rule comes back as the
 * only candidate, so the list is never empty.
 */
#include "core/net/mirrors.h"

#include <optional>

#include "core/net/service_addresses.h"

namespace net {
namespace {

std::string base(std::string_view host) {
  return "https://" + std::string(host);
}

// What follows "https://" + `host` + "/" in `url`, when it starts so.
std::optional<std::string_view> after_prefix(std::string_view url, std::string_view host) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  // The slash must follow the host directly, so a longer host name that merely starts with `host`
  // does not match. A URL that ends right after the host yields an empty piece here and is refused
  // too.
  if (!url.starts_with(host) || url.substr(host.size(), 1) != "/") return std::nullopt;
  return url.substr(host.size() + 1);
}

// A mirror URL: `host`'s base followed by `path` and the rest of the URL.
struct MirrorTarget {
  std::string_view host;
  std::string_view path;  // starts with "/"
};

struct MetadataRule {
  std::string_view host;
  // Empty when the whole host is mirrored.
  std::string_view after_host;  // further bytes of the official prefix after "host/"
  MirrorTarget target;
};

const MetadataRule kMetadataRules[] = {
    {net::kGameMetadataHost, "", {net::kTrustedMirror1Host, "/"}},
    {net::kGameLegacyMetadataHost, "", {net::kTrustedMirror1Host, "/"}},
    {net::kFabricMetadataHost, "v2/", {net::kTrustedMirror1Host, "/fabric-meta/v2/"}},
};

struct FileRule {
  std::string_view host;
  std::vector<MirrorTarget> targets;  // an empty host stands for the official URL
};

const std::vector<FileRule>& file_rules() {
  // Built on the first call and shared from then on; the order of `targets` is the order in which
  // candidates are tried.
  static const std::vector<FileRule> rules = {
      {net::kGameMetadataHost, {{net::kTrustedMirror1Host, "/"}, {}}},
      {net::kGameDownloadHost, {{net::kTrustedMirror1Host, "/"}, {}}},
      {net::kGameLegacyDownloadHost, {{net::kTrustedMirror1Host, "/"}, {}}},
      {net::kGameAssetHost, {{net::kTrustedMirror1Host, "/assets/"}, {}}},
      {net::kGameLibraryHost,
       {{net::kTrustedMirror1Host, "/libraries/"},
        {net::kMavenMirrorHost, "/repository/public/"},
        {},
        {net::kMavenCentralHost, "/maven2/"}}},
      {net::kFabricMavenHost, {{net::kTrustedMirror1Host, "/maven/"}, {}}},
      {net::kNeoForgeMavenHost, {{net::kTrustedMirror1Host, "/maven/"}, {}}},
      {net::kForgeMavenHost, {{net::kTrustedMirror1Host, "/maven/"}, {}}},
  };
  return rules;
}

}  // namespace

std::vector<std::string> metadata_candidates(std::string_view url) {
  for (const auto& rule : kMetadataRules) {
    auto after_host = after_prefix(url, rule.host);
    if (!after_host || !after_host->starts_with(rule.after_host)) continue;
    auto rest = after_host->substr(rule.after_host.size());
    // For the Fabric rule, a URL ending in `/v2/versions` leaves `versions` as the rest, and the
    // mirror path `/fabric-meta/v2/` goes in front of it.
    return {base(rule.target.host) + std::string(rule.target.path) + std::string(rest),
            std::string(url)};
  }
  return {std::string(url)};
}

std::vector<std::string> file_candidates(std::string_view url, bool has_sha1) {
  std::vector<std::string> candidates;
  // Without an expected hash the mirror table is skipped, and only the given URL is returned.
  if (has_sha1) {
    for (const auto& rule : file_rules()) {
      auto after_host = after_prefix(url, rule.host);
      if (!after_host) continue;
      auto rest = *after_host;
      for (const auto& target : rule.targets) {
        std::string candidate =
            target.host.empty() ? std::string(url)
                                : base(target.host) + std::string(target.path) + std::string(rest);
        // Only neighbours are compared, so a repeat further back in the list would stay.
        if (candidates.empty() || candidates.back() != candidate)
          candidates.push_back(std::move(candidate));
      }
      // The first rule whose host matches settles the list; later rules are not consulted.
      return candidates;
    }
  }
  candidates.emplace_back(url);
  return candidates;
}

bool on_trusted_mirror(std::string_view url) {
  for (auto host : {net::kTrustedMirror1Host, net::kTrustedMirror2Host, net::kTrustedMirror3Host})
    if (after_prefix(url, host)) return true;
  return false;
}

}  // namespace net
