/*
 * Finds ZIP entries by name and reads them in blocks through libzip. The index that the lookup
 * gives is what the reader takes, and the caller keeps the archive open across both calls.
 */
#include "core/content/packs/archive_entries.h"

#include <zip.h>

#include <memory>
#include <vector>

namespace content::packs {
namespace {

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_text(zip_t* handle) {
  const char* text = zip_strerror(handle);
  return text ? std::string(text) : std::string("ZIP read error");
}

}  // namespace

std::optional<std::uint64_t> find_entry(const worlds::world_import::Archive& archive,
                                        std::string_view name) {
  const std::string wanted(name);
  // The raw flag compares the stored bytes without converting their encoding.
  zip_int64_t index = zip_name_locate(archive.get(), wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

Result<std::string> read_entry_bytes(const worlds::world_import::Archive& archive,
                                     std::uint64_t index, std::uint64_t cap) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive.get(), index, 0));
  // Opening errors are kept on the archive, read errors on the entry's own handle.
  if (!in) return fail(zip_error_text(archive.get()));
  std::string bytes;
  std::vector<char> block(65'536);
  while (bytes.size() < cap) {
    // With a cap of 100,000 the reads ask for 65,536 and then 34,464 bytes. A longer entry is cut
    // there without an error.
    const std::uint64_t room = cap - bytes.size();
    const std::size_t want = room < block.size() ? static_cast<std::size_t>(room) : block.size();
    zip_int64_t got = zip_fread(in.get(), block.data(), want);
    if (got < 0) return fail(std::string(zip_file_strerror(in.get())));
    if (got == 0) break;
    bytes.append(block.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace content::packs
