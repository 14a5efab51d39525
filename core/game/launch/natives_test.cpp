/*
 * Checks extract_natives against ZIP archives that the tests assemble in memory. zip_of turns
 * Entry records into archive bytes, the fixture's archive() stores them under a temporary
 * directory, and the tests then compare the natives folder with what the entries should have left
 * there. Because the archives are built by hand, a recorded size or file mode can disagree with
 * the real data. The cases cover archive order, refused entries, links already in the folder, and
 * errors from files or archives.
 */
#include "core/game/launch/natives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace game::launch {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

struct Entry {
  std::string name;
  std::string data;
  std::uint32_t mode = 0100644;         // Unix mode kept in the external attributes
  // UINT32_MAX serves as "not set": zip_of then records data.size(). Any other value is written as
  // given, even when it contradicts the data.
  std::uint32_t declared = UINT32_MAX;  // uncompressed size as recorded; default the real size
};

// Bitwise CRC-32 as ZIP uses it. In the inner loop, 0u - (crc & 1u) is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch. Empty data gives
// ~0xFFFFFFFF = 0.
std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Little-endian, as ZIP requires; bits above the low 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK" mark of a local
// header.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A ZIP of stored entries, written byte by byte so that sizes and modes can
// say what a hostile archive would say.
std::string zip_of(const std::vector<Entry>& entries) {
  // The central directory must follow all local entries, so it grows in a buffer of its own and is
  // appended after the loop.
  std::string out, central;
  for (const Entry& e : entries) {
    // Taken before the local header is written, since the central record has to point at the
    // header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t declared = e.declared == UINT32_MAX ? size : e.declared;
    const std::uint32_t crc = crc32_of(e.data);
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    // The compressed size stays the real one, so a reader still finds the next header; only the
    // uncompressed size carries the declared value.
    put32(out, crc), put32(out, size), put32(out, declared);
    put16(out, static_cast<std::uint32_t>(e.name.size())), put16(out, 0);
    out += e.name + e.data;

    put32(central, 0x02014b50);
    // The high byte 3 names Unix as the creating system, which tells a reader to take the upper 16
    // bits of the external attributes as a file mode.
    put16(central, (3u << 8) | 20), put16(central, 20), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0);
    put32(central, crc), put32(central, size), put32(central, declared);
    put16(central, static_cast<std::uint32_t>(e.name.size())), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0), put32(central, e.mode << 16), put32(central, offset);
    central += e.name;
  }
  // Must be read before central is appended, or the end record would point past the directory.
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  // Written twice: entries on this disk and entries in total, equal for a single-part archive.
  put16(out, static_cast<std::uint32_t>(entries.size())),
      put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, central_offset), put16(out, 0);
  return out;
}

class NativesTest : public ::testing::Test {
 protected:
  fs::path archive(const std::string& name, const std::vector<Entry>& entries) {
    fs::path path = dir / "libraries" / name;
    write_file(path, zip_of(entries));
    return path;
  }
  // Has to stay declared before natives, whose initialiser uses it; members are initialised in
  // declaration order.
  test_support::TempDir dir;
  fs::path natives = dir / "runtime/inst/natives";
};

TEST_F(NativesTest, UnpacksEveryArchiveInOrderAndSkipsMetadata) {
  write_file(natives / "kept.dylib", "from an earlier run");
  write_file(natives / "liblwjgl.dylib", "old");
  // liblwjgl.dylib exists three times: on disk, here and in b.jar. The last archive of the list
  // must win. "meta-inf-like/" checks that the skip does not catch names that merely resemble
  // META-INF.
  auto first = archive("a.jar", {{"META-INF/MANIFEST.MF", "manifest"},
                                 {"meta-inf-like/x.txt", "x"},
                                 {"org/", "", 040755},
                                 {"liblwjgl.dylib", "new"},
                                 {"org/lwjgl/libglfw.dylib", "glfw"}});
  auto second = archive("b.jar", {{"liblwjgl.dylib", "second wins"}});
  auto only_metadata = archive("c.jar", {{"META-INF/x", "y"}});
  ASSERT_TRUE(game::launch::extract_natives({first, second, only_metadata}, natives));
  EXPECT_EQ(read_file(natives / "liblwjgl.dylib"), "second wins");
  EXPECT_EQ(read_file(natives / "org/lwjgl/libglfw.dylib"), "glfw");
  EXPECT_EQ(read_file(natives / "meta-inf-like/x.txt"), "x");
  EXPECT_EQ(read_file(natives / "kept.dylib"), "from an earlier run");
  EXPECT_FALSE(fs::exists(natives / "META-INF"));
}

TEST_F(NativesTest, RefusesHostileArchives) {
  const std::string unsafe_path(game::launch::kNativesUnsafePath);
  const std::string unsafe(game::launch::kNativesUnsafe);
  struct Case {
    std::vector<Entry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"../escape.dylib", "x"}}, unsafe_path},
      {{{"a/../../escape.dylib", "x"}}, unsafe_path},
      {{{"/etc/escape.dylib", "x"}}, unsafe_path},
      {{{"link.dylib", "/etc/passwd", 0120777}}, unsafe},
      {{{"big.dylib", "x", 0100644, 104'857'601}}, unsafe},
      // More bytes than the entry declares are never written.
      {{{"liar.dylib", std::string(10000, 'x'), 0100644, 4}}, unsafe},
  };
  for (const auto& c : cases) {
    auto path = archive("bad.jar", c.entries);
    auto result = game::launch::extract_natives({path}, natives);
    ASSERT_FALSE(result) << c.entries[0].name;
    EXPECT_EQ(result.error(), c.error) << c.entries[0].name;
  }
  EXPECT_FALSE(fs::exists(dir / "escape.dylib"));
  EXPECT_FALSE(fs::exists(dir / "runtime/inst/escape.dylib"));
  // A refused archive may leave a partial file or none, so both pass, but no more than the 4
  // declared bytes may be on disk.
  EXPECT_LE(fs::exists(natives / "liar.dylib") ? fs::file_size(natives / "liar.dylib") : 0u, 4u);

  // A declared size of exactly 100 MiB passes the entry check but the total
  // budget still holds across archives.
  std::vector<fs::path> many;
  // Five declared sizes make 524,288,000 bytes, still under the 536,870,912 of kNativesTotalLimit;
  // the sixth brings the sum to 629,145,600. The entries hold no data, so only declared sizes can
  // exceed the budget.
  for (int i = 0; i < 6; ++i)
    many.push_back(archive("m" + std::to_string(i) + ".jar",
                           {{"f" + std::to_string(i), "", 0100644, 104'857'600}}));
  EXPECT_EQ(game::launch::extract_natives(many, natives).error(), unsafe);
}

TEST_F(NativesTest, LinksInsideTheFolderAreReplacedNeverFollowed) {
  fs::path outside = dir / "outside";
  write_file(outside / "victim.dylib", "untouched");
  fs::create_directories(natives);
  fs::create_symlink(outside / "victim.dylib", natives / "libx.dylib");
  // Here the link is a parent folder of the entry, not its last component, so a check of the final
  // path alone would write through to outside.
  fs::create_symlink(outside, natives / "sub");
  auto path = archive("a.jar", {{"libx.dylib", "ours"}, {"sub/victim.dylib", "ours too"}});
  ASSERT_TRUE(game::launch::extract_natives({path}, natives));
  EXPECT_EQ(read_file(outside / "victim.dylib"), "untouched");
  EXPECT_FALSE(fs::is_symlink(natives / "libx.dylib"));
  EXPECT_EQ(read_file(natives / "libx.dylib"), "ours");
  EXPECT_EQ(read_file(natives / "sub/victim.dylib"), "ours too");
}

TEST_F(NativesTest, PassesOnFileAndArchiveErrors) {
  EXPECT_EQ(game::launch::extract_natives({dir / "missing.jar"}, natives).error(),
            base::os_error_text(ENOENT));
  write_file(dir / "not-a-zip.jar", "plain text");
  auto result = game::launch::extract_natives({dir / "not-a-zip.jar"}, natives);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a zip archive");
  write_file(dir / "file", "");
  // A regular file stands where a parent folder is needed. The list is empty, so the failure can
  // only come from creating the folder.
  EXPECT_FALSE(game::launch::extract_natives({}, dir / "file" / "natives"));
}

}  // namespace

}  // namespace game::launch
