#pragma once
// Builds gzip-compressed tar archives at test time, including entries no
// honest archive holds (escaping names, links, huge declared sizes).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct TarEntry {
  enum Kind { file, folder, symlink, hardlink };
  std::string name;
  Kind kind = file;
  std::string data;
  unsigned mode = 0644;
  std::string link_target;  // symlink and hardlink
};

void write_tar_gz(const std::filesystem::path& target, const std::vector<TarEntry>& entries);

// One ustar header claiming `declared_size` bytes, followed by no data.
void write_tar_gz_header_only(const std::filesystem::path& target, const std::string& name,
                              std::uint64_t declared_size);

}  // namespace test_support
