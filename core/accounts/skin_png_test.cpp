/*
 * Runs clean_png over generated PNGs and checks both the images it accepts and the refusals it
 * gives. Accepted images are judged three ways: by their chunk list, by the pngcheck listing, and
 * by their decoded pixels against those expected from the spec. Refusals are compared with the
 * exact sentence, which also pins the order of the checks. The last test runs clean_png in a
 * forked child under an address-space limit and reads the verdict from its exit code.
 */
#include "core/accounts/skin_png.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/png_fixtures.h"

namespace accounts {

using test_support::PngSpec;

namespace {

// Gives the wording to look for in the pngcheck listing. Palette images have no case of their own
// because png_set_expand turns them into RGB or RGB with alpha before encoding.
std::string color_type_name(int type) {
  switch (type) {
    case 0:
      return "grayscale";
    case 2:
      return "RGB";
    case 4:
      return "grayscale+alpha";
    default:
      return "RGB+alpha";
  }
}

TEST(CleanPng, EveryKindOfInputBecomesAPlainEightBitSkin) {
  struct Case {
    std::string label;
    PngSpec spec;
    int cleaned_type;  // the colour type of the cleaned image
  };
  // The expected type follows from the expansion: palette (3) becomes RGB (2), or RGBA (6) when it
  // carries transparency, and grey (0) with transparency becomes grey with alpha (4). Bit depth
  // never changes the type.
  const std::vector<Case> cases = {
      {"rgba", {}, 6},
      {"rgb 64x32", {.height = 32, .color_type = 2}, 2},
      {"palette with transparency", {.color_type = 3, .transparency = true}, 6},
      {"palette", {.color_type = 3}, 2},
      {"2-bit grey", {.color_type = 0, .bit_depth = 2}, 0},
      {"grey with transparency", {.color_type = 0, .transparency = true}, 4},
      {"16-bit rgb", {.color_type = 2, .bit_depth = 16}, 2},
      {"16-bit grey alpha", {.color_type = 4, .bit_depth = 16}, 4},
      {"interlaced", {.interlaced = true}, 6},
      {"interlaced 1-bit grey 64x32",
       {.height = 32, .color_type = 0, .bit_depth = 1, .interlaced = true},
       0},
      {"ancillary chunks", {.ancillary = test_support::every_ancillary_kind()}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string input = test_support::make_png(c.spec);
    auto cleaned = accounts::clean_png(input);
    ASSERT_TRUE(cleaned) << cleaned.error();
    // The list is exact, so the pixels must fit in one IDAT; libpng splits larger compressed data
    // over several.
    EXPECT_EQ(test_support::chunk_types(*cleaned),
              (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    auto [valid, listing] = test_support::pngcheck(*cleaned);
    EXPECT_TRUE(valid) << listing;
    // Bits per pixel at 8 bits a channel: type 6 has 4 channels, giving 32, and type 4 has 2,
    // giving 16.
    const int bits = 8 * (c.cleaned_type == 0   ? 1
                          : c.cleaned_type == 4 ? 2
                          : c.cleaned_type == 2 ? 3
                                                : 4);
    const std::string header = "64 x " + std::to_string(c.spec.height) + " image, " +
                               std::to_string(bits) + "-bit " + color_type_name(c.cleaned_type) +
                               ", non-interlaced";
    EXPECT_NE(listing.find(header), std::string::npos) << header << "\n" << listing;

    auto decoded = test_support::decode_rgba(*cleaned);
    auto expected = test_support::expected_rgba(c.spec);
    EXPECT_EQ(decoded.width, 64u);
    EXPECT_EQ(decoded.height, c.spec.height);
    EXPECT_TRUE(decoded.rgba == expected.rgba);
    // The cleaned bytes are a fixed point and the same input gives the same bytes.
    EXPECT_EQ(accounts::clean_png(input), cleaned);
    EXPECT_EQ(accounts::clean_png(*cleaned), cleaned);
  }
}

TEST(CleanPng, RefusalsComeInTheirOrder) {
  std::string truncated = test_support::make_png({.truncate_image_data = 200});
  std::string not_png = "not a png at all";
  std::string bad_header = test_support::make_png({});
  // Byte 20 is the top byte of the height: 8 signature bytes, 8 of chunk length and type, then 4
  // of width. The checksum fails while the header is read, so the altered height never reaches the
  // size check.
  bad_header[20] ^= 1;  // breaks the header's checksum
  struct Case {
    std::string label;
    std::string bytes;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"one byte over 1 MiB", test_support::make_png({.pad_to = 1'048'577}),
       accounts::kSkinTooLarge},
      {"not a png", not_png, accounts::kSkinNotPng},
      {"empty", "", accounts::kSkinNotPng},
      {"damaged header", bad_header, accounts::kSkinNotPng},
      {"32x64", test_support::make_png({.width = 32, .height = 64}), accounts::kSkinWrongSize},
      {"128x128", test_support::make_png({.width = 128, .height = 128}), accounts::kSkinWrongSize},
      {"64x48", test_support::make_png({.height = 48}), accounts::kSkinWrongSize},
      {"truncated image data", truncated, accounts::kSkinPixelsDamaged},
  };
  for (const auto& c : cases) EXPECT_EQ(accounts::clean_png(c.bytes).error(), c.error) << c.label;

  // The cap is inclusive: this size passes, one byte more is refused above.
  const std::string exactly = test_support::make_png({.pad_to = 1'048'576});
  ASSERT_EQ(exactly.size(), 1'048'576u);
  auto cleaned = accounts::clean_png(exactly);
  ASSERT_TRUE(cleaned) << cleaned.error();
  // Shows the padding is gone: 64×64 RGBA is 16,384 bytes even before compression.
  EXPECT_LT(cleaned->size(), 20'000u);
}

// The size is decided before any pixel is decoded: an image whose data would
// not even decode is refused for its size.
TEST(CleanPng, TheSizeIsJudgedFromTheHeaderAlone) {
  const std::string huge = test_support::make_png({.header_height = 40'000});
  EXPECT_EQ(accounts::clean_png(huge).error(), accounts::kSkinWrongSize);
}

// Found by fuzzing: a text chunk stating 0x7A000004 bytes in a 63-byte file
// made libpng allocate about 2 GB before it found the file short. The child
// may map only 256 MiB more than it holds, so that allocation fails (and the
// sanitizer of the test build ends the child) where the mend reads nothing.
TEST(CleanPng, AChunkLengthBeyondTheFileAllocatesNothingLarge) {
  // fuzz/corpus/skin_png/regression-text-length-2g
  const std::string bytes(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
      "\x00\x00\x00\x40\x00\x00\x00\x40\x08\x06\x00\x00\x00\xaa\x69\x71"
      "\xde\x7a\x00\x00\x04\x74\x45\x58\x74\x61\x00\x62\x63\x00\x47\x00"
      "\x00\x00\x00\x00\x02\x6e\x49\x44\x41\x44\x52\x00\x02\x00\x40",
      63);

  // A lowered hard limit cannot normally be raised again, so it is set in a child and the other
  // tests keep their address space.
  pid_t child = ::fork();
  if (child == 0) {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long mapped_kib = 0;
    // The number is in KiB; stoull skips the blanks before it and stops at the unit.
    while (std::getline(status, line))
      if (line.starts_with("VmSize:")) mapped_kib = std::stoull(line.substr(7));
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = (mapped_kib << 10) + (256ull << 20);
    // Exit code 3 means the limit could not be set up, 1 that clean_png gave another answer.
    if (mapped_kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    auto cleaned = accounts::clean_png(bytes);
    ::_exit(!cleaned && cleaned.error() == accounts::kSkinNotPng ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace accounts
