/*
 * Writes gzip-compressed tar files with libarchive. Normal archives go through its pax writer,
 * entry by entry. The header-only variant fills a 512-byte ustar header by hand and sends it
 * through the raw format, which adds no tar structure, so the declared size can stand without any
 * data behind it.
 */
#include "tests/support/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {
// The caller owns the returned writer and must close it, which flushes the output, and then free
// it.
archive* open_writer(const std::filesystem::path& target, bool raw) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  if (raw)
    archive_write_set_format_raw(writer);
  else
    archive_write_set_format_pax_restricted(writer);
  if (archive_write_open_filename(writer, target.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(writer));
  return writer;
}
}  // namespace

void write_tar_gz(const std::filesystem::path& target, const std::vector<TarEntry>& entries) {
  archive* writer = open_writer(target, false);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the entries independent of when the test runs.
    archive_entry_set_mtime(entry, 1'600'000'000, 0);
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
      case TarEntry::hardlink:
        // A hard link is a regular file entry with a link target; no size is set and no data
        // follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link_target.c_str());
        break;
    }
    archive_write_header(writer, entry);
    if (e.kind == TarEntry::file && !e.data.empty())
      archive_write_data(writer, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

void write_tar_gz_header_only(const std::filesystem::path& target, const std::string& name,
                              std::uint64_t declared_size) {
  char header[512] = {};
  std::snprintf(header, 100, "%s", name.c_str());
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  // Eleven octal digits and a zero byte fill the field, so sizes must stay below 8 GiB: 1024
  // becomes 00000002000.
  std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(declared_size));
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so this comes after the other fields are
  // filled and before the sum.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  // Six digits always suffice: 512 bytes of 255 add up to 130560, octal 377000.
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';

  archive* writer = open_writer(target, true);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_pathname(entry, "raw");
  archive_write_header(writer, entry);
  archive_write_data(writer, header, sizeof header);
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
}

}  // namespace test_support
