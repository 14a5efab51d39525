/*
 * Exercises the world exporter end to end and checks its output with independent readers. The
 * fixture builds a small save of three chunk layouts, runs an export job on it with the blocking
 * body, and takes the published path out of the completion sentence. Tests then open the result
 * with an NBT peer, Assimp, several ZIP tools or the importer, so those programs must be
 * installed. Cases without the fixture feed hand-made grids, names and boxes straight to the OBJ
 * writer, the text encoder and the file selector. The failing cases also check that no working
 * folder stays behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "core/base/json.h"
#include "core/worlds/block_grid.h"
#include "core/worlds/export_body.h"
#include "core/worlds/model_export.h"
#include "core/worlds/modified_utf8.h"
#include "core/worlds/parallel_deflate.h"
#include "core/worlds/world_export_data.h"
#include "core/worlds/world_import.h"
#include "core/worlds/zip_export.h"
#include "tests/support/json_values.h"
#include "tests/support/mixed_bytes.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/recording_app.h"
#include "tests/support/region_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_fixture.h"

namespace worlds {

namespace {

namespace fs = std::filesystem;

// The order is min and max x, then y, then z, both ends inclusive: 48 by 32 by 16 blocks, which is
// three chunks in a row along x.
const Bounds kAllThree{0, 47, -16, 15, 0, 15};

// The output of a shell command, and whether it exited with 0.
std::pair<bool, std::string> shell(const std::string& command) {
  std::string out;
  // Joining stderr to stdout puts a tool's complaint into the failure message. It also means that
  // a warning would mix into data read from stdout.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {false, ""};
  char buffer[4096];
  // Appending by byte count keeps NUL bytes, which the test that reads binary entries through
  // `unzip -p` depends on.
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // pclose waits for the command and returns its wait status, which is 0 only for a normal exit
  // with code 0.
  return {::pclose(pipe) == 0, out};
}

// Adds each comparison as 0 or 1. The trailing space in a start such as "v " matters, since it
// keeps other keywords with the same first letter out of the count.
std::size_t count_lines(const std::string& text, std::string_view start) {
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.starts_with(start);
  return n;
}

// Each test gets a new fixture object, hence its own save, destination and cancel flag. The path
// members are built from folders of the base class, which is constructed first.
class WorldExport : public test_support::OneInstanceState {
 protected:
  // The base runs first, before its state is handed to the app. A failed assertion here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    OneInstanceState::SetUp();
    ASSERT_TRUE(test_support::write_three_layout_save(save));
    app = std::make_shared<test_support::RecordingApp>(state);
    fs::create_directories(destination);
  }
  Result<std::string> run(const worlds::ExportJob& work) {
    return worlds::export_body(jobs::Reporter(*app, work.job_id), work);
  }
  // An empty box asks for the whole world. The first eight characters of the id end up in the
  // published name, here "5eed5eed". The cancel flag is a shared pointer, so the job watches the
  // same flag as the fixture.
  worlds::ExportJob job(std::string format, std::optional<Bounds> box,
                        std::string id = "5eed5eed-0000-4000-8000-000000000000") {
    return {id, "inst", "World", std::move(format), "overworld", box, save, destination, cancel};
  }
  // The published path of a completion sentence.
  static fs::path published(const std::string& sentence) {
    // Cuts the fixed opening by its byte length, then drops a note in full-width brackets. Without
    // a note, find gives npos and substr keeps the whole rest.
    std::string rest = sentence.substr(std::string_view("导出完成：").size());
    return rest.substr(0, rest.find("（"));
  }
  // Holds after success and after failure alike: the working folder has to be renamed or removed
  // before the job returns.
  void expect_no_working_folder() {
    for (const auto& entry : fs::directory_iterator(destination))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrove-export-"));
  }

  fs::path save = game_dir / "saves" / "World";
  fs::path destination = dir / "out";
  std::shared_ptr<test_support::RecordingApp> app;
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(WorldExport, TheGridReadsEveryLayoutTheGameHasUsed) {
  // Passing 0 as the data version lets the chunks decide it, while the 3465 passed further down is
  // expected to come back unchanged.
  auto grid = worlds::read_grid(save, kAllThree, 0, true, cancel, {});
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_EQ(grid->size, (Bounds::Sizes{48, 32, 16}));
  EXPECT_EQ(grid->data_version, 1631);  // raised by the legacy chunk
  EXPECT_EQ(grid->missing, 0u);
  EXPECT_EQ(grid->palette.at(0), "minecraft:air");
  // Counting mismatches gives one failure at the end instead of up to 24,576 separate messages.
  std::size_t wrong = 0;
  for (int y = -16; y <= 15; ++y)
    for (int z = 0; z <= 15; ++z)
      for (int x = 0; x <= 47; ++x) {
        // Cells run along x first, then z, then y, with y shifted so that -16 becomes 0. Block (1,
        // -15, 2) is ((1 * 16) + 2) * 48 + 1 = 865.
        const std::size_t cell = (static_cast<std::size_t>(y + 16) * 16 + z) * 48 + x;
        wrong += grid->palette.at(grid->cells.at(cell)) != test_support::expected_block(x, y, z);
      }
  EXPECT_EQ(wrong, 0u);
  ASSERT_EQ(grid->block_entities.size(), 3u);
  std::vector<std::string> found;
  for (const auto& entity : grid->block_entities) {
    auto id = worlds::world_export_data::text(worlds::child(entity, "Id"));
    auto pos = std::get<worlds::IntArray>(worlds::child(entity, "Pos")->value).values;
    // Positions are relative to the low corner of the box. A y of 19 could not be a world height
    // here, because the box ends at 15; it stands for 19 - 16 = 3.
    found.push_back(*id + "@" + std::to_string(pos[0]) + "," + std::to_string(pos[1]) + "," +
                    std::to_string(pos[2]));
    // The separate coordinate tag has to be gone once Pos replaces it, while other data such as
    // the custom name survives.
    EXPECT_FALSE(worlds::child(entity, "x"));
    EXPECT_TRUE(worlds::child(entity, "CustomName"));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"minecraft:chest@1,11,2", "minecraft:chest@17,19,3",
                                             "minecraft:chest@33,19,4"}));

  // A box across x = -1..0 reads chunk -1 too, which was never generated.
  auto across = worlds::read_grid(save, {-1, 0, -16, -1, 0, 0}, 3465, false, cancel, {});
  ASSERT_TRUE(across) << across.error();
  EXPECT_EQ(across->missing, 1u);
  EXPECT_EQ(across->data_version, 3465);
  // Blocks 512 to 543 lie in region x = 1, beyond the generated chunks, and a box with nothing but
  // air is an error rather than an empty grid.
  EXPECT_EQ(worlds::read_grid(save, {512, 543, 0, 15, 0, 15}, 0, false, cancel, {}).error(),
            worlds::kOnlyAir);
  // The flag is raised before the call, so the same box that was read above must now stop with the
  // cancel sentence. It stays raised, so this has to be the last check.
  cancel->store(true);
  EXPECT_EQ(worlds::read_grid(save, kAllThree, 0, false, cancel, {}).error(),
            worlds::world_export_data::kCancelled);
}

TEST_F(WorldExport, ASchematicOfTheThreeLayoutsIsReadByThePeer) {
  auto done = run(job("schem", kAllThree));
  ASSERT_TRUE(done) << done.error();
  const fs::path file = published(*done);
  EXPECT_EQ(file.parent_path(), destination);
  EXPECT_TRUE(file.filename().string().ends_with("-5eed5eed.schem"));
  expect_no_working_folder();

  auto read = test_support::nbt_peer({"read", file.string()});
  ASSERT_TRUE(read);
  json::value doc = test_support::parse_json(*read);
  EXPECT_EQ(test_support::text(test_support::at(doc, "name")), "Schematic");
  const json::value& v = test_support::at(doc, "value");
  EXPECT_EQ(test_support::at(v, "Version", "value"), json::value(2));
  // The exporter asks for at least 3465, so the 1631 of the legacy chunk does not show up here.
  EXPECT_EQ(test_support::at(v, "DataVersion", "value"), json::value(3465));
  EXPECT_EQ(test_support::at(v, "Width", "value"), json::value(48));
  EXPECT_EQ(test_support::at(v, "Height", "value"), json::value(32));
  EXPECT_EQ(test_support::at(v, "Length", "value"), json::value(16));
  EXPECT_EQ(test_support::text(test_support::at(v, "Metadata", "value", "Name", "value")), "World");
  const json::object& palette = test_support::at(v, "Palette", "value").as_object();
  // The file maps names to indices; decoding cells needs the reverse.
  std::map<std::int64_t, std::string> by_index;
  for (const auto& [name, entry] : palette)
    by_index[json::as_int(test_support::at(entry, "value")).value()] = std::string(name);
  EXPECT_EQ(test_support::at(v, "PaletteMax", "value"), json::value(palette.size()));
  // Every cell, decoded from the varints the peer read back.
  const json::array& bytes = test_support::at(v, "BlockData", "value").as_array();
  std::size_t position = 0, wrong = 0;
  for (int y = -16; y <= 15; ++y)
    for (int z = 0; z <= 15; ++z)
      for (int x = 0; x <= 47; ++x) {
        std::uint32_t value = 0;
        // Each byte carries seven bits, lowest group first, and a set high bit means another byte
        // follows. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. The cast to uint8_t above the
        // mask also brings a signed -84 back to 0xAC.
        for (int shift = 0;; shift += 7) {
          const auto byte = static_cast<std::uint8_t>(bytes.at(position++).as_int64());
          value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
          if (!(byte & 0x80)) break;
        }
        wrong += by_index[value] != test_support::expected_block(x, y, z);
      }
  EXPECT_EQ(wrong, 0u);
  // Reaching exactly the end proves that no stray bytes follow the last cell.
  EXPECT_EQ(position, bytes.size());
  EXPECT_EQ(test_support::at(v, "BlockEntities", "value", "value").as_array().size(), 3u);
}

TEST(SchematicText, NamesAreModifiedUtf8AndIndicesVarints) {
  // Modified UTF-8 writes a character above U+FFFF as two surrogates of three bytes each: U+1F600
  // becomes D83D and DE00, six bytes instead of four.
  EXPECT_EQ(worlds::modified_utf8("a\xF0\x9F\x98\x80"), "a\xED\xA0\xBD\xED\xB8\x80");
  // The explicit length is needed because a plain literal would end at the NUL. Encoded as two
  // bytes, the NUL cannot end a string early.
  EXPECT_EQ(worlds::modified_utf8(std::string("\0", 1)), "\xC0\x80");
  EXPECT_EQ(worlds::modified_utf8("é"), "é");
}

// Fills the box with palette index 0, air, and sets the listed cells to 1, stone. Cell numbers
// must be below the product of the sizes, as the index is not checked.
worlds::Grid grid_of(Bounds::Sizes size, std::vector<std::uint32_t> stone_cells) {
  worlds::Grid grid;
  grid.palette = {"minecraft:air", "minecraft:stone"};
  grid.size = size;
  grid.cells.assign(size[0] * size[1] * size[2], 0);
  for (auto cell : stone_cells) grid.cells[cell] = 1;
  return grid;
}

TEST(ObjExport, OneStoneBlockIsACubeThatAssimpLoads) {
  test_support::TempDir dir;
  // The middle of a 3 x 3 x 3 box: ((1 * 3) + 1) * 3 + 1.
  ASSERT_TRUE(worlds::obj(dir.path(), grid_of({3, 3, 3}, {13}), nullptr, {}));
  const std::string model = test_support::read_file(dir / "world.obj");
  EXPECT_TRUE(model.starts_with(
      "# Kestrove voxel surface model; one block = one unit\nmtllib world.mtl\no World\n"));
  // Six faces with four corners each give 24 vertices, because the writer does not share corners
  // between faces.
  EXPECT_EQ(count_lines(model, "v "), 24u);
  EXPECT_EQ(count_lines(model, "f "), 6u);
  EXPECT_EQ(count_lines(model, "usemtl block_1"), 1u);
  EXPECT_NE(model.find("\nf 1 2 3 4\n"), std::string::npos);
  EXPECT_TRUE(model.ends_with("f 21 22 23 24\n"));
  // The first quad is the side at x = 1 of the cube that spans 1 to 2 on every axis. Its four
  // vertices are the 1 2 3 4 of the first face, as OBJ counts from 1.
  EXPECT_NE(model.find("usemtl block_1\nv 1 1 1\nv 1 1 2\nv 1 2 2\nv 1 2 1\n"), std::string::npos);
  const std::string materials = test_support::read_file(dir / "world.mtl");
  EXPECT_TRUE(materials.starts_with("# minecraft:air\nnewmtl block_0\nKd "));
  EXPECT_NE(
      materials.find("newmtl block_1\nKd 0.5176 0.5294 0.5412\nKa 0.1 0.1 0.1\nd 1\nillum 1\n"),
      std::string::npos);
  // size() counts UTF-8 bytes, not characters, so any rewording of the note is likely to change
  // this number.
  EXPECT_EQ(test_support::read_file(dir / "说明.txt").size(), 371u);

  auto [loaded, report] = shell("assimp info '" + (dir / "world.obj").string() + "'");
  EXPECT_TRUE(loaded) << report;
  // Assimp triangulates the six quads and joins their shared corners.
  EXPECT_TRUE(std::regex_search(report, std::regex("Faces:\\s+12\\n"))) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("Vertices:\\s+8\\n"))) << report;

  // Side by side, the two faces between them are hidden; the box edge always shows.
  ASSERT_TRUE(worlds::obj(dir.path(), grid_of({2, 1, 1}, {0, 1}), nullptr, {}));
  // Two cubes have 12 faces, and the pair that touches is dropped, leaving 10. The second export
  // also has to replace the files of the first one in the same folder.
  EXPECT_EQ(count_lines(test_support::read_file(dir / "world.obj"), "f "), 10u);
}

TEST(ZipSelection, ABoxTakesOnlyWhatItNeeds) {
  const Bounds overworld_box{0, 15, 0, 15, 0, 15};
  // Region names count in steps of 512 blocks, so x = -1 falls in region -1 and x = 511 is still
  // in region 0. The .mcc names count chunks of 16 blocks instead, so c.1.0 starts at x = 16,
  // outside the box. One sign before a number is accepted, two are not.
  const struct {
    std::string_view name, dimension;
    Bounds box;
    bool taken;
  } cases[] = {
      {"level.dat", "overworld", overworld_box, true},
      {"data/raids.dat", "overworld", overworld_box, true},
      {"DIM-1/level.dat", "overworld", overworld_box, false},
      {"dimensions/x/region/r.0.0.mca", "overworld", overworld_box, false},
      {"DIM-1/data/raids.dat", "nether", overworld_box, true},
      {"level.dat", "nether", overworld_box, true},
      {"region/r.0.0.mca", "nether", overworld_box, false},
      {"DIM-1/region/r.0.0.mca", "nether", overworld_box, true},
      {"region/r.-1.0.mca", "overworld", {-1, 0, 0, 0, 0, 0}, true},
      {"region/r.0.0.mca", "overworld", {-1, 0, 0, 0, 0, 0}, true},
      {"region/r.-1.0.mca", "overworld", {0, 511, 0, 0, 0, 0}, false},
      {"region/r.1.0.mca", "overworld", {0, 511, 0, 0, 0, 0}, false},
      {"region/r.0.0.mca.bak", "overworld", overworld_box, false},
      {"region/notes.txt", "overworld", overworld_box, false},
      {"region/r.a.0.mca", "overworld", overworld_box, false},
      {"region/c.0.0.mcc", "overworld", overworld_box, true},
      {"region/c.1.0.mcc", "overworld", overworld_box, false},
      {"entities/r.+0.0.mca", "overworld", overworld_box, true},
      {"poi/r.+-0.0.mca", "overworld", overworld_box, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worlds::selected_file(c.name, c.dimension, c.box), c.taken) << c.name;
}

TEST_F(WorldExport, AOneChunkZipHoldsTheClippedRegionAndPassesEveryReader) {
  // Bait for the selection: the nether file and the session lock must stay out of an overworld
  // box, while data/raids.dat must come along.
  fs::create_directories(save / "DIM-1");
  fs::create_directories(save / "data");
  test_support::write_file(save / "DIM-1" / "level.dat", "nether");
  test_support::write_file(save / "data" / "raids.dat", "raids");
  test_support::write_file(save / "session.lock", "");
  auto done = run(job("zip", Bounds{0, 15, 0, 15, 0, 15}));
  ASSERT_TRUE(done) << done.error();
  // No bracketed note is expected, since the one chunk of the box was generated.
  EXPECT_EQ(done->find("（"), std::string::npos);
  const fs::path zip = published(*done);
  expect_no_working_folder();

  for (const std::string command : {"unzip -t -q", "bsdtar -tvf", "7zz t", "zipinfo -v"}) {
    auto [ok, out] = shell(command + " '" + zip.string() + "'");
    EXPECT_TRUE(ok) << command << "\n" << out;
    if (command == "zipinfo -v") {
      // One ZIP64 extra field per entry: level.dat, the region file, raids.dat.
      std::size_t zip64 = 0;
      for (std::size_t at = 0;
           (at = out.find("ID 0x0001 (PKWARE 64-bit sizes)", at)) != std::string::npos; ++at)
        ++zip64;
      EXPECT_EQ(zip64, 3u) << out;
      // Entries carry a fixed date, the earliest that the DOS time field of a ZIP can hold.
      EXPECT_NE(out.find("1980 Jan 1 00:00:00"), std::string::npos) << out;
    }
  }
  test_support::TempDir unpacked;
  auto [ok, out] =
      shell("cd '" + unpacked.path().string() + "' && unzip -q '" + zip.string() + "'");
  ASSERT_TRUE(ok) << out;
  EXPECT_FALSE(fs::exists(unpacked / "DIM-1"));
  EXPECT_FALSE(fs::exists(unpacked / "session.lock"));
  EXPECT_EQ(test_support::read_file(unpacked / "data" / "raids.dat"), "raids");
  const std::string original = test_support::read_file(save / "region" / "r.0.0.mca");
  const std::string clipped = test_support::read_file(unpacked / "region" / "r.0.0.mca");
  // A region header entry is three bytes of start sector, high byte first, and one byte of length
  // in 4096-byte sectors; byte 3 is therefore the length of chunk (0, 0).
  const auto count = static_cast<unsigned char>(original[3]);
  // Two header sectors, 8192 bytes in all, followed by the sectors of the one chunk that was kept.
  ASSERT_EQ(clipped.size(), 8192u + count * 4096u);
  // The kept chunk must start at sector 2, the first after the header. The data comparison below
  // reads the original at the same offset, so the fixture's chunk has to start there too.
  EXPECT_EQ(clipped.substr(0, 4), std::string("\x00\x00\x02", 3) + static_cast<char>(count));
  EXPECT_EQ(clipped.substr(4, 4), std::string(4, '\0'));         // chunk (1, 0) is left out
  EXPECT_EQ(clipped.substr(4096, 4), original.substr(4096, 4));  // its timestamp
  EXPECT_EQ(clipped.substr(8192), original.substr(8192, count * 4096u));

  // Our own archive reader takes what our writer makes.
  auto reopened = worlds::world_import::inspect(zip);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->files, 3u);
}

TEST_F(WorldExport, EntriesCutIntoManyChunksReadBackExactlyInEveryReader) {
  constexpr std::size_t kChunk = worlds::ParallelDeflate::kChunk;
  // The sizes sit on and next to the chunk boundary, where a missing, empty or doubled last chunk
  // would show; the last one spans further chunks with an uneven end.
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"data/empty.dat", 0},         {"data/one.dat", 1},           {"data/under.dat", kChunk - 1},
      {"data/chunk.dat", kChunk},    {"data/over.dat", kChunk + 1}, {"data/two.dat", 2 * kChunk},
      {"data/mixed.dat", 3'000'000},
  };
  std::map<std::string, std::string> written;
  // A new seed for each file gives it its own content, so bytes that ended up in the wrong entry
  // would be noticed.
  std::uint32_t seed = 1;
  for (const auto& [name, size] : sizes) {
    written[name] = test_support::mixed_bytes(size, seed++);
    test_support::write_file(save / name, written[name]);
  }
  auto done = run(job("zip", std::nullopt));
  ASSERT_TRUE(done) << done.error();
  const fs::path zip = published(*done);

  for (const std::string command : {"unzip -t -q", "7zz t"}) {
    auto [ok, out] = shell(command + " '" + zip.string() + "'");
    EXPECT_TRUE(ok) << command << "\n" << out;
  }
  for (const auto& [name, bytes] : written) {
    SCOPED_TRACE(name);
    auto [ok, out] = shell("unzip -p '" + zip.string() + "' '" + name + "'");
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out.size(), bytes.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(out == bytes);
  }

  // Our own reader copies the world back out, checking every entry's CRC.
  auto imported =
      worlds::world_import::import_job(jobs::Reporter(*app, "0123abcd-0000-4000-8000-000000000000"),
                                       "inst", game_dir, zip, "", cancel);
  ASSERT_TRUE(imported) << imported.error();
  const fs::path copy = imported->substr(std::string_view("存档已导入：").size());
  for (const auto& [name, bytes] : written) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test_support::read_file(copy / name) == bytes);
  }
}

TEST_F(WorldExport, ABoxOverNeverGeneratedChunksNotesThem) {
  // Chunks x 0..2 by z -4..0: the three of the save and twelve never generated.
  auto done = run(job("obj", Bounds{0, 47, -16, 15, -64, 15}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->ends_with("（12 个未生成区块按空气处理）")) << *done;
  const fs::path folder = published(*done);
  for (auto name : {"world.obj", "world.mtl", "说明.txt"}) EXPECT_TRUE(fs::exists(folder / name));
  expect_no_working_folder();
}

TEST_F(WorldExport, ADamagedRegionStopsABoxZipButNotAWholeOne) {
  std::string region = test_support::read_file(save / "region" / "r.0.0.mca");
  region[2] = 1;  // chunk (0, 0) now starts inside the header
  test_support::write_file(save / "region" / "r.0.0.mca", region);
  // A box has to read the sector table to pick its chunks, so the bad start is found; the
  // whole-world export below copies the file without interpreting it.
  EXPECT_EQ(run(job("zip", Bounds{0, 15, 0, 15, 0, 15})).error(), worlds::kClipBadLocation);
  expect_no_working_folder();
  auto whole = run(job("zip", std::nullopt));
  ASSERT_TRUE(whole) << whole.error();
  test_support::TempDir unpacked;
  auto [ok, out] = shell("cd '" + unpacked.path().string() + "' && unzip -q '" +
                         published(*whole).string() + "'");
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(test_support::read_file(unpacked / "region" / "r.0.0.mca"), region);
}

TEST_F(WorldExport, ARegionWhoseChunksShareSectorsStopsABoxZip) {
  // Every one of the 1,024 entries names the same 16 sectors: copied entry by
  // entry, the 72 KiB file would come out as 64 MiB.
  std::string region(8192 + 16 * 4096, '\0');
  // The value (2 << 8) | 16 is written as the bytes 00 00 02 10: start at sector 2, length 16
  // sectors. The box covers all 32 by 32 chunks, so each entry is selected.
  for (std::size_t i = 0; i < 1024; ++i)
    region.replace(4 * i, 4, test_support::be32((2 << 8) | 16));
  test_support::write_file(save / "region" / "r.0.0.mca", region);
  EXPECT_EQ(run(job("zip", Bounds{0, 511, 0, 255, 0, 511})).error(), worlds::kClipBadLocation);
  expect_no_working_folder();
  EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(WorldExport, AnExistingResultIsNeverOverwrittenAndARunningGameIsRefused) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The exporter stamps the name with its own clock, which may tick on after `now` was read; three
  // seconds of planted files cover that.
  for (auto second : {now, now + 1, now + 2})
    test_support::write_file(destination / ("world-" + std::to_string(second) + "-5eed5eed.zip"),
                             "mine");
  auto refused = run(job("zip", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("保存失败，已有文件未覆盖：")) << refused.error();
  EXPECT_EQ(
      test_support::read_file(destination / ("world-" + std::to_string(now) + "-5eed5eed.zip")),
      "mine");
  expect_no_working_folder();

  // An OBJ folder of the same name is refused too.
  for (auto second : {now, now + 1, now + 2})
    fs::create_directories(destination / ("world-" + std::to_string(second) + "-5eed5eed"));
  EXPECT_EQ(run(job("obj", kAllThree)).error(), worlds::kModelFolderExists);
  expect_no_working_folder();

  (**state->running_games.lock())["inst"] = state::RunningGame{.pid = 42};
  // A different id gives a name that none of the planted files has, so this refusal can only come
  // from the running game.
  EXPECT_EQ(run(job("zip", std::nullopt, "6eed")).error(), "请先保存并退出游戏，再管理存档。");
  expect_no_working_folder();
}

}  // namespace

}  // namespace worlds
