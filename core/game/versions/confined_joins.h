#pragma once
// Many confined joins under one root, as a version's file list makes them:
// the root is resolved once and every folder already looked at is not looked
// at again. Each answer is the one base::safe_relative gives for the same
// root and text.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/result.h"

namespace game::versions {

class ConfinedJoins {
 public:
  explicit ConfinedJoins(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::filesystem::path> join(std::string_view relative);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::filesystem::path root_;
  // Resolved on first use; empty when the root cannot be resolved.
  std::optional<std::string> canonical_root_;
  // Relative prefixes already examined: true for an entry that exists and is
  // not a link, false for one that is missing (and everything below it).
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> seen_;
};

}  // namespace game::versions
