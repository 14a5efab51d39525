#pragma once
// Semantic versions as the launcher's update feed writes them: three numeric
// parts, an optional pre-release and build part, and their precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::vector<std::string> build;

  // The canonical text: "1.2.3-rc.1+build.5".
  std::string text() const;
};

// Nothing for text that is not exactly one version (no white space, no "v").
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata is ignored, a pre-release sorts before its release.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace services::update
