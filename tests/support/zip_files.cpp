/*
 * Builds ZIP archives with libzip, and gets an archive's bytes by writing it to a temporary folder
 * and reading it back.
 */
#include "tests/support/zip_files.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/temp_dir.h"

namespace test_support {

void write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
  std::filesystem::create_directories(path.parent_path());
  // ZIP_EXCL makes zip_open fail on a file that already exists.
  std::filesystem::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  ASSERT_NE(archive, nullptr) << path;
  for (const auto& [name, content] : entries) {
    // The last argument of 0 leaves the bytes with the caller; libzip reads them in zip_close, so
    // entries must live until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(archive), 0) << path;
}

std::string zip_bytes(const ZipEntries& entries) {
  TempDir dir;
  write_zip(dir / "archive.zip", entries);
  return read_file(dir / "archive.zip");
}

}  // namespace test_support
