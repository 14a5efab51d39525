#include "core/net/mirrors.h"

#include "core/net/service_addresses.h"

namespace network {
namespace {

std::string base(std::string_view host) {
  return "https://" + std::string(host);
}
std::string prefix(std::string_view host) {
  return base(host) + "/";
}

// A mirror URL: `host`'s base followed by `path` and the rest of the URL.
struct MirrorTarget {
  std::string_view host;
  std::string_view path;  // starts with "/"
};

struct MetadataRule {
  std::string_view host;
  std::string_view after_host;  // further bytes of the official prefix after "host/"
  MirrorTarget target;
};

const MetadataRule kMetadataRules[] = {
    {services::kGameMetadataHost, "", {services::kTrustedMirror1Host, "/"}},
    {services::kGameLegacyMetadataHost, "", {services::kTrustedMirror1Host, "/"}},
    {services::kFabricMetadataHost, "v2/", {services::kTrustedMirror1Host, "/fabric-meta/v2/"}},
};

struct FileRule {
  std::string_view host;
  std::vector<MirrorTarget> targets;  // an empty host stands for the official URL
};

const std::vector<FileRule>& file_rules() {
  static const std::vector<FileRule> rules = {
      {services::kGameMetadataHost, {{services::kTrustedMirror1Host, "/"}, {}}},
      {services::kGameDownloadHost, {{services::kTrustedMirror1Host, "/"}, {}}},
      {services::kGameLegacyDownloadHost, {{services::kTrustedMirror1Host, "/"}, {}}},
      {services::kGameAssetHost, {{services::kTrustedMirror1Host, "/assets/"}, {}}},
      {services::kGameLibraryHost,
       {{services::kTrustedMirror1Host, "/libraries/"},
        {services::kMavenMirrorHost, "/repository/public/"},
        {},
        {services::kMavenCentralHost, "/maven2/"}}},
      {services::kFabricMavenHost, {{services::kTrustedMirror1Host, "/maven/"}, {}}},
      {services::kNeoForgeMavenHost, {{services::kTrustedMirror1Host, "/maven/"}, {}}},
      {services::kForgeMavenHost, {{services::kTrustedMirror1Host, "/maven/"}, {}}},
  };
  return rules;
}

}  // namespace

std::vector<std::string> metadata_candidates(std::string_view url) {
  for (const auto& rule : kMetadataRules) {
    std::string official = prefix(rule.host) + std::string(rule.after_host);
    if (!url.starts_with(official)) continue;
    auto rest = url.substr(official.size());
    return {base(rule.target.host) + std::string(rule.target.path) + std::string(rest),
            std::string(url)};
  }
  return {std::string(url)};
}

std::vector<std::string> file_candidates(std::string_view url, bool has_sha1) {
  std::vector<std::string> candidates;
  if (has_sha1) {
    for (const auto& rule : file_rules()) {
      std::string official = prefix(rule.host);
      if (!url.starts_with(official)) continue;
      auto rest = url.substr(official.size());
      for (const auto& target : rule.targets) {
        std::string candidate =
            target.host.empty() ? std::string(url)
                                : base(target.host) + std::string(target.path) + std::string(rest);
        if (candidates.empty() || candidates.back() != candidate)
          candidates.push_back(std::move(candidate));
      }
      return candidates;
    }
  }
  candidates.emplace_back(url);
  return candidates;
}

bool on_trusted_mirror(std::string_view url) {
  for (auto host : {services::kTrustedMirror1Host, services::kTrustedMirror2Host,
                    services::kTrustedMirror3Host})
    if (url.starts_with(prefix(host))) return true;
  return false;
}

}  // namespace network
