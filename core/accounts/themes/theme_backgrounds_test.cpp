// Page backgrounds as the core handles them: ids, the check of a theme's
// backgrounds, the data URL and the JPEG framing, the import with its prune
// and the picture given back.

#include "core/accounts/themes/theme_backgrounds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/accounts/themes/jpeg_frame.h"
#include "core/accounts/themes/launcher_theme.h"
#include "core/base/base64.h"
#include "core/base/paths.h"
#include "tests/support/digests.h"
#include "tests/support/jpeg_fixtures.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace accounts::themes {

namespace {

namespace fs = std::filesystem;
using test_support::jpeg_data_url;
using test_support::make_jpeg;
using test_support::parse_json;
using test_support::read_file;
using test_support::write_file;

const auto& kCore = accounts::themes::core_rules();
constexpr std::string_view kTooLarge = "背景图片最多 1600×1200 像素、256 KB，请重新选择。";
constexpr std::string_view kFraming = "背景 JPEG 格式无效";

// Repeats one character 64 times, so id_of('g') has the right length and fails on its alphabet
// alone.
std::string id_of(char digit) {
  return "bg-" + std::string(64, digit);
}

TEST(ThemeBackgrounds, IdsAreBgAndSixtyFourHexDigitsOfEitherCase) {
  EXPECT_TRUE(accounts::themes::theme_backgrounds::valid_id(id_of('a')));
  EXPECT_TRUE(accounts::themes::theme_backgrounds::valid_id("bg-" + std::string(32, 'F') +
                                                            std::string(32, '0')));
  // In order: a character outside hex, an upper-case prefix, one digit too many (68 characters),
  // one too few (66), and no digits.
  for (const std::string& bad : {id_of('g'), "BG-" + std::string(64, 'a'), id_of('a') + "0",
                                 id_of('a').substr(0, 66), std::string("bg-")})
    EXPECT_FALSE(accounts::themes::theme_backgrounds::valid_id(bad)) << bad;
  EXPECT_EQ(accounts::themes::theme_backgrounds::picture_id("abc"),
            "bg-" + test_support::sha256_hex("abc"));
}

TEST(ThemeBackgrounds, ABackgroundsObjectIsWalkedInKeyOrder) {
  const std::string image = id_of('c');
  // Taking json values rather than numbers lets a case pass text as the blur.
  auto entry = [&](json::value overlay, json::value blur) {
    return json::object{{"image", image}, {"overlay", overlay}, {"blur", blur}};
  };
  // The names p0 to p10 are all unknown pages too, so expecting the sentence about the number of
  // pages shows that the count is checked before the names.
  json::object eleven;
  for (int i = 0; i < 11; ++i) eleven["p" + std::to_string(i)] = entry(0.8, 0);
  struct Case {
    const char* what;
    json::value backgrounds;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"null", nullptr, "页面背景配置无效"},
      {"a list", json::array{}, "页面背景配置无效"},
      {"eleven members", eleven, "页面背景数量无效"},
      {"unknown page", json::object{{"profile", entry(0.8, 0)}}, "主题包含未知页面背景"},
      {"entry not an object", json::object{{"home", 1}}, "背景素材标识无效，请重新上传图片。"},
      {"image not an id", json::object{{"home", {{"image", "x"}, {"overlay", 0.8}, {"blur", 0}}}},
       "背景素材标识无效，请重新上传图片。"},
      {"overlay 0.5", json::object{{"home", entry(0.5, 0)}}, "背景遮罩须在 75%–95% 之间。"},
      {"overlay 0.96", json::object{{"home", entry(0.96, 0)}}, "背景遮罩须在 75%–95% 之间。"},
      {"overlay missing", json::object{{"home", {{"image", image}, {"blur", 0}}}},
       "背景遮罩须在 75%–95% 之间。"},
      {"blur -1", json::object{{"home", entry(0.8, -1)}}, "背景模糊须在 0–16 之间。"},
      {"blur as text", json::object{{"home", entry(0.8, "1")}}, "背景模糊须在 0–16 之间。"},
      // "cloud" comes before "home" in byte order, whatever the written order.
      {"first key in byte order", json::object{{"home", entry(0.5, 0)}, {"cloud", entry(0.8, 17)}},
       "背景模糊须在 0–16 之间。"},
  };
  for (const Case& c : cases) {
    auto result = accounts::themes::theme_backgrounds::validate(c.backgrounds);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.sentence) << c.what;
  }
  // Each limit of overlay and blur is itself accepted: 0.75 with 16, and 0.95 with 0.
  auto bounds = accounts::themes::theme_backgrounds::validate(
      json::object{{"home", entry(0.75, 16)}, {"settings", entry(0.95, 0)}});
  ASSERT_TRUE(bounds) << bounds.error();
  // Pins the exact normalised text: members in the order blur, image, overlay, and a blur given as
  // the integer 16 written as 16.0, because it passes through a double.
  EXPECT_EQ(json::compact(*bounds), R"({"home":{"blur":16.0,"image":")" + image +
                                        R"(","overlay":0.75},"settings":{"blur":0.0,"image":")" +
                                        image + R"(","overlay":0.95}})");
}

TEST(ThemeBackgrounds, Base64IsReadOnlyInItsCanonicalSpelling) {
  // Lengths of zero to three bytes cover each amount of padding, and the last sample has a NUL in
  // the middle, hence its explicit length.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"),
                                   std::string("foo"), std::string("\xff\x00\xfe", 3)}) {
    const std::string text = base::encode(bytes);
    EXPECT_EQ(text, jpeg_data_url(bytes).substr(
                        accounts::themes::theme_backgrounds::kDataUrlPrefix.size()));
    EXPECT_EQ(base::decode(text), bytes) << text;
  }
  // Besides wrong padding, whitespace and the URL alphabet, this covers leftover bits: "Zg==" is
  // the spelling of "f", while "Zh==" differs only in bits that carry no data. Accepting both
  // would give one picture several texts.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm9v\n", "Zm 9",
                          "Zm9v====", "Z===", "=Zg=", "Zm-v", "Zg==Zm9v"})
    EXPECT_FALSE(base::decode(bad)) << bad;
}

// A start marker, one segment of `marker` with `body`, and an end marker.
std::string segment(unsigned char marker, std::string body) {
  // Returns only the marker, the length and the body; a case puts start and end markers around it
  // where it wants them.
  std::string out = "\xff";
  out.push_back(static_cast<char>(marker));
  // The length field counts its own two bytes: an eight-byte body gives 10, written high byte
  // first as 00 0a.
  const std::size_t length = body.size() + 2;
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xff));
  return out + body;
}

// A frame header body: precision, height, width, one component.
std::string frame_body(unsigned height, unsigned width) {
  std::string body = "\x08";
  // Height comes before width, each high byte first, so 1600 is written 06 40.
  for (unsigned v : {height, width}) {
    body.push_back(static_cast<char>(v >> 8));
    body.push_back(static_cast<char>(v & 0xff));
  }
  // The explicit length keeps the final NUL, which a plain literal would lose.
  return body + std::string("\x01\x01\x11\x00", 4);
}

TEST(ThemeBackgrounds, TheFramingWalkFindsTheFirstFrameHeader) {
  const std::string soi = "\xff\xd8";
  const std::string app = segment(0xe0, "JFIF0123");
  const std::string tail = std::string(8, '\0') + "\xff\xd9";
  const std::string baseline = make_jpeg({.width = 1600, .height = 1200});
  const std::string progressive = make_jpeg({.width = 33, .height = 7, .progressive = true});
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::pair<unsigned, unsigned>> size;  // width, height
  };
  // frame_body(5, 6) is 5 high and 6 wide, so the C1 case expects the pair {6, 5}. Its extra ff
  // bytes are fill before the d3 marker, which has no length field, and the walk has to step over
  // both to reach the frame.
  const Case cases[] = {
      {"cjpeg baseline", baseline, std::pair{1600u, 1200u}},
      {"cjpeg progressive", progressive, std::pair{33u, 7u}},
      {"C1 after fill bytes and a restart marker",
       soi + app + "\xff\xff\xff\xd3" + segment(0xc1, frame_body(5, 6)) + tail, std::pair{6u, 5u}},
      {"only a C3 frame", soi + app + segment(0xc3, frame_body(5, 6)) + tail, std::nullopt},
      {"stray byte between segments", soi + app + "x" + segment(0xc0, frame_body(5, 6)) + tail,
       std::nullopt},
      {"length past the end", soi + app + "\xff\xc0\x40\x00" + frame_body(5, 6), std::nullopt},
      {"no start marker", app + segment(0xc0, frame_body(5, 6)) + tail, std::nullopt},
      {"scan before the frame", soi + segment(0xda, "abcdef") + segment(0xc0, frame_body(5, 6)),
       std::nullopt},
      {"frame header too short", soi + app + segment(0xc0, "\x08\x00\x05\x00") + tail,
       std::nullopt},
      {"length below two", soi + "\xff\xe0\x00\x01" + tail, std::nullopt},
      {"six bytes", "\xff\xd8\xff\xc0\x00\x02", std::nullopt},
  };
  for (const Case& c : cases) {
    auto size = accounts::themes::frame_size(c.bytes);
    // The fatal check comes first so that the dereference below happens only when both sides hold
    // a size.
    ASSERT_EQ(size.has_value(), c.size.has_value()) << c.what;
    if (size) {
      EXPECT_EQ(std::pair(size->width, size->height), *c.size) << c.what;
    }
  }
}

TEST(ThemeBackgrounds, DataUrlsAreCheckedAgainstEveryCap) {
  const std::string exact = make_jpeg({.width = 1600, .height = 1200, .exact_bytes = 262144});
  // Guards the fixture: the case below means something only if the picture sits exactly on the
  // byte cap.
  ASSERT_EQ(exact.size(), 262144u);
  const std::string url = jpeg_data_url(exact);
  // Everything is at its limit here: 1600 by 1200 pixels, 262144 bytes and ten kept ids.
  auto decoded = accounts::themes::theme_backgrounds::decode_picture(url, 10, kCore);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, exact);
  EXPECT_TRUE(accounts::themes::theme_backgrounds::decode_picture(
      jpeg_data_url(make_jpeg({.width = 64, .height = 64, .progressive = true})), 0, kCore));

  struct Case {
    const char* what;
    std::string image;
    std::size_t kept = 0;
    std::string_view sentence;
  };
  const std::string small = jpeg_data_url(make_jpeg({}));
  // Several cases pin the order of the checks. The text of 360001 characters is also no valid
  // Base64, yet the size sentence is expected, so length is tested before decoding. The picture of
  // 262145 bytes takes 349528 characters, which is under the text cap and so reaches the byte cap.
  // The number 23 is the length of the data URL prefix.
  const Case cases[] = {
      {"a PNG", "data:image/png;base64,iVBORw0KGgo=", 0,
       accounts::themes::theme_backgrounds::kNotJpeg},
      {"upper-case prefix", "DATA:IMAGE/JPEG;BASE64," + small.substr(23), 0,
       accounts::themes::theme_backgrounds::kNotJpeg},
      {"360001 characters",
       std::string(accounts::themes::theme_backgrounds::kDataUrlPrefix) + std::string(360001, 'A'),
       0, "背景图片过大，请选择较小图片。"},
      {"eleven kept ids", small, 11, "背景图片过大，请选择较小图片。"},
      {"padding missing", small.substr(0, small.find_last_not_of('=') + 1), 0,
       accounts::themes::theme_backgrounds::kDataInvalid},
      {"262145 bytes",
       jpeg_data_url(make_jpeg({.width = 1600, .height = 1200, .exact_bytes = 262145})), 0,
       kTooLarge},
      {"1601 wide", jpeg_data_url(make_jpeg({.width = 1601, .height = 10})), 0, kTooLarge},
      {"1201 high", jpeg_data_url(make_jpeg({.width = 10, .height = 1201})), 0, kTooLarge},
      {"0 wide", jpeg_data_url("\xff\xd8" + segment(0xc0, frame_body(5, 0)) + "\xff\xd9"), 0,
       kTooLarge},
      {"broken framing", jpeg_data_url("\xff\xd8" + segment(0xc3, frame_body(5, 5)) + "\xff\xd9"),
       0, kFraming},
      // The framing is read before the byte count.
      {"broken and too large", jpeg_data_url("\xff\xd8x" + std::string(262144, 'k')), 0, kFraming},
  };
  for (const Case& c : cases) {
    auto result = accounts::themes::theme_backgrounds::decode_picture(c.image, c.kept, kCore);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.sentence) << c.what;
  }
}

// A picture file of `size` bytes that occupies no disk, modified at `mtime`.
void sparse(const fs::path& path, off_t size, time_t mtime) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data; reading the file gives zeros.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  // Set after ftruncate, which would otherwise stamp the file with the current time and spoil the
  // age order the prune tests depend on.
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Runs import_picture against a temporary directory with the real library reader and the real
// atomic write, so the tests check files on disk rather than recorded calls.
class Import : public ::testing::Test {
 protected:
  Result<std::string> import(const std::string& image, std::vector<std::string> keep = {}) {
    const accounts::themes::theme_backgrounds::ImportSide side{
        .rules = kCore,
        .folder = [&]() -> Result<fs::path> { return folder; },
        .stored_themes = [&]() -> Result<std::vector<json::value>> {
          // The library is read again on each import, so a test can rewrite it between two calls.
          KS_TRY_ASSIGN(auto library, accounts::themes::read_library(dir.path(), kCore));
          return library.themes;
        },
        .write = [](const fs::path& target,
                    std::string_view bytes) { return base::atomic_write(target, bytes); },
    };
    return accounts::themes::theme_backgrounds::import_picture(side, image, keep);
  }
  // A stored custom theme whose backgrounds name `images`.
  void reference(const std::vector<std::string>& images) {
    json::array themes;
    for (std::size_t i = 0; i < images.size(); ++i) {
      // Starting from a built-in theme fills in the remaining members; only the id and the
      // backgrounds are replaced. The index gives each theme its own id: t0, t1 and so on.
      json::value theme = accounts::themes::builtins().at(0);
      theme.as_object()["id"] = "t" + std::to_string(i);
      theme.as_object()["backgrounds"] = {
          {"home", {{"image", images[i]}, {"overlay", 0.8}, {"blur", 0}}}};
      themes.push_back(theme);
    }
    write_file(accounts::themes::library_path(dir.path()),
               json::compact(json::object{{"selected", "ore"}, {"themes", themes}}));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
      out.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are initialised in this order: folder needs dir, and id needs jpeg.
  test_support::TempDir dir;
  fs::path folder = accounts::themes::theme_backgrounds::folder(dir.path());
  std::string jpeg = make_jpeg({.width = 40, .height = 30});
  std::string id = accounts::themes::theme_backgrounds::picture_id(jpeg);
};

TEST_F(Import, TheSamePictureTwiceIsOneFileUnderOneId) {
  // The test creates no backgrounds folder itself; the survey within the import makes it.
  auto first = import(jpeg_data_url(jpeg));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "bg-" + test_support::sha256_hex(jpeg));
  EXPECT_EQ(import(jpeg_data_url(jpeg)), *first);
  EXPECT_EQ(names(), std::vector<std::string>{id + ".jpg"});
  EXPECT_EQ(read_file(folder / (id + ".jpg")), jpeg);
}

TEST_F(Import, TheOldestUnreferencedPicturesGoUntilTheNewOneFits) {
  // 64 MiB in 16 pictures of 4 MiB, the oldest first; plus one of another name.
  constexpr off_t kFour = 4 << 20;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(id_of("0123456789abcdef"[i]));
    // The last picture is 4096 bytes short, and the "BG-" file below makes up exactly that, so the
    // pictures come to 67108864 bytes, the whole budget. The four bytes of notes.txt put the
    // folder just over it.
    sparse(folder / (ids.back() + ".jpg"), i == 15 ? kFour - 4096 : kFour, 1000 + i);
  }
  // An upper-case twin of a name, a doubled suffix and a plain text file.
  sparse(folder / ("BG-" + std::string(64, '1') + ".jpg"), 4096, 1);
  // Counts as a picture only because the core's rules strip every ".jpg". It is empty, so deleting
  // it frees nothing and the prune has to go on to the next candidate.
  sparse(folder / (id_of('E') + ".jpg.jpg"), 0, 2);
  write_file(folder / "notes.txt", "kept");
  reference({ids[0]});

  // One picture is kept by the library and one by the argument; the malformed id is ignored and
  // does not fail the import.
  auto stored = import(jpeg_data_url(jpeg), {ids[1], "not-an-id"});
  ASSERT_TRUE(stored) << stored.error();
  // ids[0] and ids[1] are kept, so the doubled suffix (oldest) and ids[2] go.
  EXPECT_TRUE(fs::exists(folder / (ids[0] + ".jpg")));
  EXPECT_TRUE(fs::exists(folder / (ids[1] + ".jpg")));
  EXPECT_FALSE(fs::exists(folder / (id_of('E') + ".jpg.jpg")));
  EXPECT_FALSE(fs::exists(folder / (ids[2] + ".jpg")));
  // Removing ids[2] frees 4194304 bytes, which is enough, so the prune stops before this one.
  EXPECT_TRUE(fs::exists(folder / (ids[3] + ".jpg")));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  // The oldest file of all survives: its prefix is upper case, so it counts towards the total but
  // is never a candidate.
  EXPECT_TRUE(fs::exists(folder / ("BG-" + std::string(64, '1') + ".jpg")));
  EXPECT_EQ(read_file(folder / (id + ".jpg")), jpeg);
}

TEST_F(Import, AFolderFullOfReferencedPicturesRefusesAndDeletesNothing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(id_of("01234567"[i]));
    // Eight files of 8388608 bytes fill the budget of 67108864 exactly, and each is referenced,
    // which leaves the prune no candidates.
    sparse(folder / (ids.back() + ".jpg"), 8 << 20, 1000 + i);
  }
  reference(ids);
  const auto before = names();
  EXPECT_EQ(import(jpeg_data_url(jpeg)).error(), kCore.folder_full);
  EXPECT_EQ(names(), before);

  // A picture already stored is still answered, after the prune found nothing to free.
  write_file(folder / (id + ".jpg"), jpeg);
  // The folder is over budget by now, but the test for an existing file comes before the budget
  // test.
  EXPECT_EQ(import(jpeg_data_url(jpeg)), id);
}

TEST_F(Import, ABrokenLibraryFailsTheImportBeforeAnyFileIsTouched) {
  // This file alone fills the budget and nothing references it, so a prune would delete it. Its
  // survival shows that the library is read first.
  sparse(folder / (id_of('a') + ".jpg"), 64 << 20, 1);
  write_file(accounts::themes::library_path(dir.path()), "{");
  EXPECT_EQ(import(jpeg_data_url(jpeg)).error(), accounts::themes::kLibraryMalformed);
  EXPECT_EQ(names(), std::vector<std::string>{id_of('a') + ".jpg"});
}

class Picture : public ::testing::Test {
 protected:
  Result<std::string> picture(std::string_view id) {
    return accounts::themes::theme_backgrounds::picture_data_url(
        id, [&]() -> Result<fs::path> { return folder; }, kCore);
  }
  test_support::TempDir dir;
  fs::path folder = accounts::themes::theme_backgrounds::folder(dir.path());
};

TEST_F(Picture, OnlyARegularFileWithinTheCapIsGivenBack) {
  const std::string jpeg = make_jpeg({});
  write_file(folder / (id_of('a') + ".jpg"), jpeg);
  EXPECT_EQ(picture(id_of('a')), jpeg_data_url(jpeg));

  write_file(dir / "secret", "another file of the machine");
  // The link leads to a readable file, so following it would succeed and return that file's
  // contents.
  fs::create_symlink(dir / "secret", folder / (id_of('b') + ".jpg"));
  fs::create_directory(folder / (id_of('c') + ".jpg"));
  // Opening a FIFO for reading can wait for a writer, so this case would hang if the type were not
  // checked before the open.
  ASSERT_EQ(::mkfifo((folder / (id_of('d') + ".jpg")).c_str(), 0600), 0);
  // One byte over the cap; the next file is exactly at it.
  sparse(folder / (id_of('e') + ".jpg"), 262145, 1);
  sparse(folder / (id_of('f') + ".jpg"), 262144, 1);
  struct Case {
    std::string id;
    std::string_view sentence;
  };
  // The upper-case id is valid but has no file, although its lower-case twin exists: ids are
  // looked up as spelled, and the answer is "lost" rather than "invalid".
  const Case cases[] = {
      {"bg-nope", accounts::themes::theme_backgrounds::kIdInvalid},
      {"bg-" + std::string(64, 'A'), "背景图片已丢失，请重新上传。"},
      {id_of('b'), accounts::themes::theme_backgrounds::kCacheInvalid},
      {id_of('c'), accounts::themes::theme_backgrounds::kCacheInvalid},
      {id_of('d'), accounts::themes::theme_backgrounds::kCacheInvalid},
      {id_of('e'), accounts::themes::theme_backgrounds::kCacheInvalid},
  };
  for (const Case& c : cases) {
    auto result = picture(c.id);
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error(), c.sentence) << c.id;
  }
  // This file is 262144 zero bytes and no JPEG, yet it is given back, because reading checks the
  // file type and size and not the picture's header.
  EXPECT_TRUE(picture(id_of('f')));
}

}  // namespace

}  // namespace accounts::themes
