// The pinned Terracotta releases, one row per system.

#include <array>

#include "core/multiplayer/terracotta_component.h"
#include "platform/platform_identity.h"

namespace multiplayer::terracotta {
namespace {

// Joins the release base, "/v" plus kVersion, and the asset name with single slashes. The macOS
// row also spells 0.4.2 inside its asset and executable names, so a version change has to touch
// kVersion and those names together.
std::string release_url(std::string_view asset) {
  return std::string(KESTROVE_TERRACOTTA_RELEASES) + "/v" + std::string(kVersion) + "/" +
         std::string(asset);
}

// Keyed by each release's own `platform`: the platform identity's name and
// processor.
const std::array<Manifest, 2>& rows() {
  // Built on the first call, since the URLs are strings joined at run time, and kept until the
  // program ends. The pointers manifest_for hands out lead into this table and stay valid for that
  // reason.
  static const std::array<Manifest, 2> table = {
      Manifest{.platform = "macos-x86_64",
               .archive_url = release_url("terracotta-0.4.2-macos-x86_64-pkg.tar.gz"),
               .archive_digest = KESTROVE_TERRACOTTA_MACOS_ARCHIVE_SHA256,
               .archive_size = 14'738'467,
               .primary = {.name = "terracotta-0.4.2-macos-x86_64",
                           .digest = KESTROVE_TERRACOTTA_MACOS_EXECUTABLE_SHA256,
                           .size = 7'911'156},
               .second = std::nullopt},
      Manifest{.platform = "linux-x86_64",
               .archive_url = release_url(KESTROVE_TERRACOTTA_LINUX_ARCHIVE),
               .archive_digest = KESTROVE_TERRACOTTA_LINUX_ARCHIVE_SHA256,
               .archive_size = KESTROVE_TERRACOTTA_LINUX_ARCHIVE_BYTES,
               .primary = {.name = KESTROVE_TERRACOTTA_LINUX_EXECUTABLE,
                           .digest = KESTROVE_TERRACOTTA_LINUX_EXECUTABLE_SHA256,
                           .size = KESTROVE_TERRACOTTA_LINUX_EXECUTABLE_BYTES},
               .second = std::nullopt},
  };
  return table;
}

}  // namespace

// The match is exact: "macos" and "x86_64" make "macos-x86_64", the first row. A pair without a
// row gives null, which callers have to test for.
const Manifest* manifest_for(std::string_view system, std::string_view arch) {
  const std::string key = std::string(system) + "-" + std::string(arch);
  for (const Manifest& manifest : rows())
    if (manifest.platform == key) return &manifest;
  return nullptr;
}

const Manifest* this_manifest() {
  const auto& identity = platform::this_platform();
  return manifest_for(identity.platform_name, identity.rule_arch);
}

}  // namespace multiplayer::terracotta
