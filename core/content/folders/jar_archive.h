#pragma once
// A JAR or ZIP file opened for reading its entries, without following a
// final symbolic link: what the content code asks of an archive.

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace content::folders {

class JarArchive {
 public:
  // Nothing when the file cannot be opened or is no ZIP archive.
  static std::optional<JarArchive> open(const std::filesystem::path& path);
  // The archive of an open descriptor (which stays the caller's).
  static std::optional<JarArchive> from_descriptor(int fd);

  bool has(std::string_view name) const;
  // The entry's bytes when it exists and its recorded size is at most `cap`;
  // at most `cap` + 1 bytes are read whatever the archive claims.
  std::optional<std::string> read(std::string_view name, std::uint64_t cap) const;

 private:
  struct Closer {
    void operator()(zip_t* archive) const { zip_discard(archive); }
  };
  explicit JarArchive(zip_t* archive) : archive_(archive) {}
  std::unique_ptr<zip_t, Closer> archive_;
};

// The bytes of the entries of `names` that the archive at `path` holds, each
// on the terms of JarArchive::read: only the central directory and those
// entries are read, in a few reads of the file. Archives of a shape this
// does not read itself (ZIP64, split, encrypted or unusually compressed
// entries) are read through JarArchive. Nothing when the file cannot be
// opened or is no ZIP archive.
std::optional<std::map<std::string, std::string, std::less<>>> read_entries(
    const std::filesystem::path& path, std::span<const std::string_view> names, std::uint64_t cap);

}  // namespace content::folders
