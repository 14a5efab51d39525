/*
 * Checks read_entries against the libzip reader on archives built in memory and written to a
 * temporary directory. The helpers make the entries, alter the archive bytes at known offsets and
 * read the same names through JarArchive for comparison. One test covers archives that must yield
 * entries, the other covers files that are no archive and directories with false numbers.
 */
#include "core/content/folders/jar_archive.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace content::folders {

namespace fs = std::filesystem;

namespace {

using Entries = std::map<std::string, std::string, std::less<>>;

// The last name is in no test archive, so each comparison also covers an entry that is missing.
constexpr std::array<std::string_view, 4> kNames = {"fabric.mod.json", "META-INF/mods.toml",
                                                    "tiny.txt", "absent.json"};
constexpr std::uint64_t kCap = 131'072;

// What the library reader gives for the same names.
std::optional<Entries> through_library(const fs::path& path) {
  auto jar = content::folders::JarArchive::open(path);
  if (!jar) return std::nullopt;
  Entries out;
  for (std::string_view name : kNames)
    if (auto bytes = jar->read(name, kCap)) out.emplace(std::string(name), std::move(*bytes));
  return out;
}

// Numbers each line by the length reached so far, so the lines differ: the first is modId="m0", 11
// bytes with its newline, and the second is modId="m11". The last line may be cut to meet size
// exactly.
std::string text_of(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "modId=\"m" + std::to_string(out.size()) + "\"\n";
  out.resize(size);
  return out;
}

test_support::ZipEntries usual_entries() {
  return {{"a/B.class", std::string(4096, 'c')},
          {"fabric.mod.json", R"({"id":"alpha","name":"Alpha"})"},
          {"META-INF/mods.toml", text_of(20'000)},
          {"tiny.txt", "x"}};
}

// `bytes` with the end record's comment set to `comment`.
std::string with_comment(std::string bytes, const std::string& comment) {
  // The archive must come in with an empty comment, so that its last two bytes are the comment
  // length, low byte first. The comment may be at most 65,535 bytes long.
  bytes[bytes.size() - 2] = static_cast<char>(comment.size() & 0xff);
  bytes[bytes.size() - 1] = static_cast<char>(comment.size() >> 8);
  return bytes + comment;
}

TEST(JarEntries, ReadsTheNamedEntriesAsTheLibraryReaderDoes) {
  test_support::TempDir dir;
  // 3,000 extra records of at least 46 bytes make over 138,000 bytes of directory, more than the
  // 65,557-byte tail, so read_plain has to fetch the directory with a read of its own.
  test_support::ZipEntries many = usual_entries();
  // A central directory larger than the end of the file read first.
  for (int i = 0; i < 3000; ++i) many.push_back({"pkg/Class" + std::to_string(i) + ".class", "c"});
  test_support::ZipEntries large = usual_entries();
  // Index 1 is fabric.mod.json; the padding alone equals the cap, so the whole entry exceeds it
  // and both readers must leave it out.
  large[1].second = std::string(R"({"id":"big","pad":")") + std::string(kCap, 'x') + "\"}";
  // The toml entry's packed bytes changed after its checksum was taken.
  std::string flipped = test_support::zip_bytes(usual_entries());
  // The first occurrence of the name is the one in the local header, 30 bytes after the header's
  // start. The data then begins after the 18-byte name and the extra field, whose length is at
  // bytes 28 and 29.
  const std::size_t local = flipped.find("META-INF/mods.toml") - 30;
  const std::size_t data = local + 30 + 18 + static_cast<unsigned char>(flipped[local + 28]) +
                           256 * static_cast<unsigned char>(flipped[local + 29]);
  // XOR with a non-zero value is certain to change the byte. The entry must then drop out, whether
  // inflating or the checksum fails, while the other two remain.
  flipped[data + 40] = static_cast<char>(flipped[data + 40] ^ 0x55);

  const struct {
    std::string name, bytes;
    std::size_t entries;
  } cases[] = {
      {"usual", test_support::zip_bytes(usual_entries()), 3},
      {"with a comment", with_comment(test_support::zip_bytes(usual_entries()), "note PK\x05\x06"),
       3},
      {"many entries", test_support::zip_bytes(many), 3},
      {"an entry over the cap", test_support::zip_bytes(large), 2},
      {"a changed entry", flipped, 2},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / (c.name + ".jar");
    test_support::write_file(path, c.bytes);
    auto ours = content::folders::read_entries(path, kNames, kCap);
    // Must be an assertion that stops the test, as the next line dereferences the result.
    ASSERT_TRUE(ours) << c.name;
    EXPECT_EQ(*ours, *through_library(path)) << c.name;
    EXPECT_EQ(ours->size(), c.entries) << c.name;
  }
}

TEST(JarEntries, NoArchiveGivesNothingAndACraftedDirectoryStaysBounded) {
  test_support::TempDir dir;
  const std::string good = test_support::zip_bytes(usual_entries());
  test_support::write_file(dir / "text.jar", "not a zip at all");
  // Ten bytes off the end leave the end record incomplete, so no position satisfies the search.
  // missing.jar in the list below is never written and fails at open.
  test_support::write_file(dir / "cut.jar", good.substr(0, good.size() - 10));
  test_support::write_file(dir / "empty.jar", "");
  for (std::string name : {"text.jar", "cut.jar", "empty.jar", "missing.jar"})
    EXPECT_FALSE(content::folders::read_entries(dir / name, kNames, kCap)) << name;

  // The end record pointing its directory past itself, and an entry claiming
  // four gigabytes of packed bytes: neither is read as it claims.
  std::string past = good;
  // The archive has no comment, so the end record is its last 22 bytes; byte 16 of it is the
  // lowest byte of the directory offset.
  const std::size_t end = past.size() - 22;
  past[end + 16] = static_cast<char>(0xf0);
  test_support::write_file(dir / "past.jar", past);
  auto read = content::folders::read_entries(dir / "past.jar", kNames, kCap);
  // Only agreement is required: both readers find an archive here or neither does.
  EXPECT_EQ(read.has_value(), through_library(dir / "past.jar").has_value());

  std::string huge = good;
  const auto entry = huge.find("PK\x01\x02");
  ASSERT_NE(entry, std::string::npos);
  // Bytes 20 to 23 of a central record hold the packed size, which becomes 0xfefefefe. That is
  // below 0xffffffff, so it does not count as a ZIP64 marker.
  for (std::size_t i = 0; i < 4; ++i) huge[entry + 20 + i] = static_cast<char>(0xfe);
  test_support::write_file(dir / "huge.jar", huge);
  auto bounded = content::folders::read_entries(dir / "huge.jar", kNames, kCap);
  // Refusing the archive is a valid outcome too; if it is read, the entries must match those of
  // libzip.
  if (bounded) {
    EXPECT_EQ(*bounded, *through_library(dir / "huge.jar"));
  }
}

}  // namespace

}  // namespace content::folders
