// The export page's map, drawn from region files the tests assemble around
// chunks the independent NBT peer writes, read back by pngcheck and libpng.

#include "core/worlds/world_map_preview.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/worlds/chunk_sections.h"
#include "core/worlds/save_files.h"
#include "core/worlds/save_lookup.h"
#include "core/worlds/world_export_data.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/region_files.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_fixture.h"

namespace worlds {

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

constexpr std::string_view kUrlHead = "data:image/png;base64,";

// The background seen where no block is drawn: squares of 8 by 8 pixels, counted from the image's
// corner and not from world coordinates. Pixel (16, 0) lies in square (2, 0), both even, so it is
// 213; pixel (8, 0) lies in square (1, 0) and is 224.
std::array<std::uint8_t, 3> checker(std::uint32_t column, std::uint32_t row) {
  const std::uint8_t grey = (row / 8) % 2 == (column / 8) % 2 ? 213 : 224;
  return {grey, grey, grey};
}

// The image of a result, checked by pngcheck as an 8-bit RGB picture.
test_support::DecodedPng image_of(const json::value& result) {
  const std::string_view url = result.at("image").as_string();
  EXPECT_TRUE(url.starts_with(kUrlHead));
  const std::string png = base::decode(url.substr(kUrlHead.size())).value_or("");
  auto [valid, listing] = test_support::pngcheck(png);
  EXPECT_TRUE(valid) << listing;
  EXPECT_GT(png.size(), 25u);
  // EXPECT does not stop the function, so the size is tested again before indexing. The 8-byte
  // signature, the IHDR length and type and two 4-byte sides come first, which puts the bit depth
  // at offset 24 and the colour type at 25.
  if (png.size() > 25) {
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 2);  // RGB, no alpha
  }
  return test_support::decode_rgba(png);
}

// The decoded picture has four bytes a pixel, row by row; alpha is dropped here. At a width of
// 128, pixel (1, 2) starts at byte (2 * 128 + 1) * 4 = 1028.
std::array<std::uint8_t, 3> pixel(const test_support::DecodedPng& image, std::uint32_t column,
                                  std::uint32_t row) {
  const std::size_t at = (std::size_t{row} * image.width + column) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]};
}

// Peer JSON of a tag.
json::value tag(std::string_view type, json::value value) {
  return json::object{{"type", type}, {"value", std::move(value)}};
}
// Items of a list carry no type of their own: it is stated once for the list, so each item is the
// bare object of its fields.
json::value compounds(json::array items) {
  return tag("list", json::object{{"type", "compound"}, {"value", std::move(items)}});
}
json::value names(std::initializer_list<std::string_view> states) {
  json::array entries;
  for (auto state : states)
    entries.push_back(json::object{{"Name", tag("string", json::string(state))}});
  return compounds(std::move(entries));
}

// Region r.0.0 of `folder` holding the chunk (0, 0) the peer writes from `root`.
void write_chunk(const fs::path& folder, const json::value& root) {
  test_support::TempDir scratch;
  json::value document = root;
  document.as_object()["name"] = "";
  write_file(scratch / "chunk.json", json::compact(document));
  ASSERT_TRUE(test_support::nbt_peer(
      {"write", (scratch / "chunk.json").string(), (scratch / "chunk.nbt").string()}));
  write_file(
      folder / "region" / "r.0.0.mca",
      test_support::region_file(
          {{0, test_support::chunk_payload(test_support::read_file(scratch / "chunk.nbt"), 2)}}));
}

class MapPreview : public test_support::OneInstanceState {
 protected:
  Result<json::value> preview(std::int32_t x, std::int32_t z, std::uint32_t span,
                              std::string name = "World", std::string dimension = "overworld") {
    return test_support::run_task(
        world_export_preview(*state, "inst", std::move(name), std::move(dimension), x, z, span));
  }
  fs::path save = game_dir / "saves" / "World";
};

TEST_F(MapPreview, EachPixelShowsItsColumnsHighestBlockOverTheCheckerboard) {
  ASSERT_TRUE(test_support::write_three_layout_save(save));
  // The top block of a column of the fixture, and its height.
  auto top = [](int x, int z) -> std::optional<std::pair<int, std::string>> {
    // The fixture covers three chunks side by side, x 0 to 47 and z 0 to 15; columns outside it
    // have no block and must show the background.
    if (x < 0 || x >= 48 || z < 0 || z >= 16) return std::nullopt;
    // Going down from the top makes the first block that is not air the highest one.
    for (int y = 15; y >= -16; --y) {
      std::string block = test_support::expected_block(x, y, z);
      if (!world_export_data::air(block)) return std::pair{y, block};
    }
    return std::nullopt;
  };
  for (std::uint32_t span : {128u, 256u}) {
    // The range reaches half a span either way, so 64 for 128 and 128 for 256 both put the least x
    // and z at 0.
    const std::int32_t centre = static_cast<std::int32_t>(span / 2);  // the region starts at 0, 0
    auto result = preview(centre, centre, span);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("min_x"), 0);
    EXPECT_EQ(result->at("min_z"), 0);
    EXPECT_EQ(result->at("span"), span);
    EXPECT_EQ(result->at("known_chunks"), 3);
    const auto image = image_of(*result);
    ASSERT_EQ(image.width, kPreviewSide);
    ASSERT_EQ(image.height, kPreviewSide);
    // Blocks per pixel along each side. A pixel shows a single column, the one with the least x
    // and z of its square: at a scale of 2, pixel 5 reads block column 10.
    const int scale = static_cast<int>(span / kPreviewSide);
    int highest = std::numeric_limits<int>::min();
    for (std::uint32_t row = 0; row < kPreviewSide; ++row)
      for (std::uint32_t column = 0; column < kPreviewSide; ++column) {
        auto block = top(static_cast<int>(column) * scale, static_cast<int>(row) * scale);
        const auto expected =
            block ? world_export_data::color(block->second) : checker(column, row);
        // Only sampled columns count, so at the wider span a higher block in a skipped column must
        // not show up in highest_y.
        if (block) highest = std::max(highest, block->first);
        ASSERT_EQ(pixel(image, column, row), expected) << span << " " << column << "," << row;
      }
    EXPECT_EQ(result->at("highest_y"), highest);
  }
}

TEST_F(MapPreview, ARegionWithoutChunksIsTheBareCheckerboard) {
  ASSERT_TRUE(test_support::write_three_layout_save(save));
  // No chunk in a region file, a region without a file, a dimension without a folder.
  write_file(save / "DIM1" / "region" / "r.0.0.mca", test_support::region_file({}));
  // With a span of 256 the range around x 64 starts at -64 and around z -7 at -135, so it crosses
  // into regions with negative coordinates; around -5000 it starts at -5128, far from the
  // fixture's chunks.
  for (auto [x, dimension] :
       {std::pair{64, "end"}, std::pair{-5000, "overworld"}, std::pair{64, "nether"}}) {
    auto result = preview(x, -7, 256, "World", dimension);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("known_chunks"), 0);
    EXPECT_EQ(result->at("highest_y"), nullptr);
    EXPECT_EQ(result->at("min_x"), x - 128);
    EXPECT_EQ(result->at("min_z"), -7 - 128);
    const auto image = image_of(*result);
    for (std::uint32_t row = 0; row < kPreviewSide; ++row)
      for (std::uint32_t column = 0; column < kPreviewSide; ++column)
        ASSERT_EQ(pixel(image, column, row), checker(column, row));
  }
}

TEST_F(MapPreview, TheRangeIsCheckedBeforeTheSave) {
  // No save is called Missing, so a range error here shows that the range was looked at first. The
  // last case sits exactly on the limit of 29,999,000 both ways, passes the range check and fails
  // only at the lookup; one block further is refused.
  const struct {
    std::int32_t x, z;
    std::uint32_t span;
    std::string name;
    std::string_view error;
  } cases[] = {
      {0, 0, 192, "Missing", kBadPreviewRange},
      {0, 0, 0, "Missing", kBadPreviewRange},
      {29'999'001, 0, 128, "Missing", kBadPreviewRange},
      {0, -29'999'001, 128, "Missing", kBadPreviewRange},
      {29'999'000, -29'999'000, 128, "Missing", kNotASave},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preview(c.x, c.z, c.span, c.name).error(), c.error) << c.x << " " << c.span;
  ASSERT_TRUE(test_support::write_three_layout_save(save));
  EXPECT_EQ(preview(0, 0, 128, "World", "sky").error(), kBadDimension);
}

TEST_F(MapPreview, SectionLayoutsAreReadByTheirDataVersionAndFaultsEndTheRender) {
  ASSERT_TRUE(test_support::write_three_layout_save(save));
  // Seventeen entries are one too many for 4-bit indices, so each cell takes 5 bits. From data
  // version 2529 an index may not straddle two longs: 12 fit in each, and 4096 / 12 rounds up to
  // 342 longs. Before that they are packed tightly: 4096 * 5 / 64 = 320.
  json::array seventeen;
  for (int k = 0; k < 17; ++k) seventeen.push_back(json::string("minecraft:b" + std::to_string(k)));
  auto palette_section = [&](std::size_t words) {
    json::array longs(words, json::value("0"));  // every cell takes entry 0
    json::array entries;
    for (const auto& name : seventeen)
      entries.push_back(json::object{{"Name", tag("string", name)}});
    return json::object{{"Y", tag("byte", 2)},
                        {"block_states", tag("compound", json::object{
                                                             {"palette", compounds(entries)},
                                                             {"data", tag("longArray", longs)},
                                                         })}};
  };
  auto modern = [&](int version, json::array sections) {
    return tag("compound", json::object{{"DataVersion", tag("int", version)},
                                        {"sections", compounds(std::move(sections))}});
  };
  // Blocks holds the low 8 bits of each id and Add a further 4 bits, two cells to a byte, hence
  // 4096 and 2048 entries.
  json::array numeric_blocks(4096, json::value(1)), add(2048, json::value(0));
  add[0] = 1;  // cell 0 gets id 1 + 256
  // Each word count is tried on both sides of the version boundary, so the layout must follow the
  // version and not the length found. In the case without Y a good section comes first: the fault
  // still ends the whole render instead of leaving a partial picture.
  const struct {
    std::string_view what;
    json::value root;
    std::optional<std::string> error;  // else the highest y drawn
    std::string top = "minecraft:b0";
  } cases[] = {
      {"2529, 342 words", modern(2529, {palette_section(342)}), std::nullopt},
      {"2529, 320 words", modern(2529, {palette_section(320)}), std::string(kBlockDataMismatch)},
      {"2528, 320 words", modern(2528, {palette_section(320)}), std::nullopt},
      {"2528, 342 words", modern(2528, {palette_section(342)}), std::string(kBlockDataMismatch)},
      {"one entry, no data",
       modern(3465, {json::object{{"Y", tag("byte", 2)},
                                  {"block_states", tag("compound",
                                                       json::object{
                                                           {"palette", names({"minecraft:water"})},
                                                       })}}}),
       std::nullopt, "minecraft:water"},
      {"a section without Y",
       modern(3465, {palette_section(342),
                     json::object{{"block_states", tag("compound",
                                                       json::object{
                                                           {"palette", names({"minecraft:stone"})},
                                                       })}}}),
       std::string(kSectionWithoutY)},
      {"numeric ids with Add",
       tag("compound",
           json::object{
               {"Level",
                tag("compound",
                    json::object{{"Sections", compounds({json::object{
                                                  {"Y", tag("byte", 2)},
                                                  {"Blocks", tag("byteArray", numeric_blocks)},
                                                  {"Add", tag("byteArray", add)},
                                              }})}})}}),
       "旧版方块 257:0 没有可靠的转换映射，请改用 ZIP 导出以保留原始内容。"},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's region file, so chunk (0, 0) is the one known chunk from here on.
    write_chunk(save, c.root);
    auto result = preview(64, 64, 128);
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(result->at("known_chunks"), 1) << c.what;
    EXPECT_EQ(result->at("highest_y"), 2 * 16 + 15) << c.what;
    const auto image = image_of(*result);
    // Pixel (15, 15) is the last of the chunk and (16, 0) the first beyond its edge, where the
    // fixture had its second chunk.
    EXPECT_EQ(pixel(image, 15, 15), world_export_data::color(c.top)) << c.what;
    EXPECT_EQ(pixel(image, 16, 0), checker(16, 0)) << c.what;
  }
}

TEST_F(MapPreview, AThirdRenderWaitsForASlot) {
  ASSERT_TRUE(test_support::write_three_layout_save(save));
  // Takes both slots through the same semaphore the render uses. try_acquire does not wait, so
  // whether each permit really owns a slot is checked below.
  base::AsyncSemaphore::Permit first = preview_slots().try_acquire();
  base::AsyncSemaphore::Permit second = preview_slots().try_acquire();
  ASSERT_TRUE(first.owns() && second.owns());

  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io, world_export_preview(*state, "inst", "World", "overworld", 64, 64, 128),
      boost::asio::use_future);
  // Runs what is ready without blocking; the render starts and then has to stop at the semaphore,
  // so its future is still empty.
  io.poll();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  first.release();
  io.run();
  auto result = future.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("known_chunks"), 3);
  second.release();
  // Also shows that the render gave back the slot it took.
  EXPECT_EQ(preview_slots().available(), kPreviewSlots);
}

}  // namespace

}  // namespace worlds
