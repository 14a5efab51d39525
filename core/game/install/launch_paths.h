#pragma once
// Rewrites every written form of the launch's directories inside an argument
// to one canonical form, so the game sees each folder under one name.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace game::install {

inline constexpr std::string_view kPathUnreadable = "无法读取游戏路径：";

class LaunchPaths {
 public:
  // Each path's given, canonical and displayed forms, all mapped to the displayed form.
  static Result<LaunchPaths> create(const std::vector<std::filesystem::path>& paths);

  // The argument with every recognised path form replaced.
  std::string argument(std::string_view text) const;

  // (pattern, replacement), longest pattern first.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace game::install
