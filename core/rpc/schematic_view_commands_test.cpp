// Schematic 3-D previews and thumbnails through the line protocol of the
// built core, on a machine whose memory gives the large detail budget.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/json.h"
#include "core/state/app_state.h"
#include "core/worlds/schematic_cache.h"
#include "core/worlds/schematic_preview.h"
#include "core/worlds/schematic_thumbnail.h"
#include "tests/support/block_assets.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/schematic_files.h"
#include "tests/support/schematic_hand_files.h"
#include "tests/support/stored_instances.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::outcome;
using test_support::text;

namespace {

constexpr const char* kId = "6e1f3c2a-4b5d-4e6f-8a9b-0c1d2e3f4a5b";

// One instance with an existing schematics folder and a core that is already running when the test
// body begins. Files are put straight into the library, without the import command, so a test can
// also place files that are damaged or too large.
class SchematicViewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memory size is set before the core starts, as are the instance and its folder. The
    // limits expected below are those of kLargeDetailBudget and depend on it.
    endpoints.set_memory(65536, 60000);
    ASSERT_TRUE(test_support::store_instances(session.data(), {{.id = kId,
                                                                .name = "Builds",
                                                                .version = "1.20.1",
                                                                .loader = "原版",
                                                                .game_dir = game.string(),
                                                                .managed = true,
                                                                .created_at = 1}}));
    fs::create_directories(game / "schematics");
    session.start();
  }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(game / "schematics" / name, std::ios::binary) << bytes;
  }
  // Takes the arguments by value because it adds the id to them. emplace() leaves an existing key
  // alone, but a test that wants another instance simply calls session.ask().
  json::value ask(std::string_view command, json::object arguments) {
    arguments.emplace("id", kId);
    return session.ask(command, arguments);
  }

  // Declared before `session`, so it outlives the core's session; `game` in turn needs
  // session.home() and comes after it.
  test_support::TestEndpoints endpoints{std::uint16_t{1}};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game = session.home() / "game";
};

TEST_F(SchematicViewCommands, APreviewWithoutPreciseIsTheColourMesh) {
  // Written by prismarine-schematic, as another tool would save it.
  ASSERT_TRUE(test_support::write_sponge2({.palette = {"air", "stone"}, .blocks = {1}},
                                          game / "schematics" / "block.schem"));
  const std::string bytes = test_support::read_file(game / "schematics" / "block.schem");
  // Everything in the answer but the mesh itself. One lone block shows 6 faces, each drawn as two
  // triangles of 3 vertices: 6 * 6 = 36. The signature covers the file's bytes, its extension and
  // a number, which is not the one the thumbnail test passes.
  const json::value expected = {
      {"name", "block.schem"},
      {"signature", worlds::schematics::cache_key(bytes, "schem", 2'097'152)},
      {"format", "Sponge v2"},
      {"dimensions", json::array{1, 1, 1}},
      {"blocks", 1},
      {"faces", 6},
      {"vertex_count", 36},
      {"warning", worlds::schematics::kColorMeshWarning},
      {"mesh_format", "xyz-rgba16"},
      {"texture_data_url", nullptr},
      {"precise", false},
      {"limits", worlds::schematics::limits_json(worlds::schematics::kLargeDetailBudget)},
  };
  // Left out, null and false must all give the same answer.
  const json::object variants[] = {{}, {{"precise", nullptr}}, {{"precise", false}}};
  for (json::object arguments : variants) {
    arguments.emplace("name", "block.schem");
    json::value answer = ask("schematic_preview", arguments);
    json::value result = at(answer, "result");
    ASSERT_TRUE(result.is_object()) << answer;
    // 768 base64 characters hold 768 / 4 * 3 = 576 bytes, which is 16 for each of the 36 vertices.
    // The mesh is then taken out so that the rest can be compared as a whole.
    EXPECT_EQ(text(at(result, "mesh_base64")).size(), 768u);
    result.as_object().erase("mesh_base64");
    EXPECT_EQ(result, expected) << arguments;
  }
  EXPECT_EQ(outcome(ask("schematic_preview", {{"name", "block.schem"}, {"precise", "true"}})),
            error_of("Invalid or missing argument: precise"));
}

// Asks the same question twice of one running core, first without the client jar and then with it.
// The second answer must succeed, so the first failure may not be remembered.
TEST_F(SchematicViewCommands, APrecisePreviewNeedsTheGameFiles) {
  put("block.schem", test_support::filled_sponge_v2(1, 1, 1));
  const fs::path version = session.data() / "cache" / "versions" / "1.20.1";
  fs::create_directories(version);
  // The version's description is there and names no libraries, so the jar is the one thing missing
  // when the first request fails.
  std::ofstream(version / "1.20.1.json") << R"({"id":"1.20.1","libraries":[]})";
  EXPECT_EQ(outcome(ask("schematic_preview", {{"name", "block.schem"}, {"precise", true}})),
            error_of(worlds::schematics::kNoClientJar));

  test_support::write_client_jar(version / "1.20.1.jar");
  json::value answer = ask("schematic_preview", {{"name", "block.schem"}, {"precise", true}});
  const json::value& result = at(answer, "result");
  ASSERT_TRUE(result.is_object()) << answer;
  EXPECT_EQ(at(result, "mesh_format"), "xyz-uv-rgba24");
  EXPECT_TRUE(text(at(result, "texture_data_url")).starts_with("data:image/png;base64,"));
  EXPECT_EQ(at(result, "precise"), true);
  EXPECT_EQ(at(result, "faces"), 6);
  EXPECT_EQ(at(result, "vertex_count"), 36);
  // 6 faces of 6 vertices at 24 bytes make 864 bytes; base64 turns every 3 bytes into 4
  // characters, giving 1152. 864 divides by 3, so there is no padding to count.
  EXPECT_EQ(text(at(result, "mesh_base64")).size(), 6u * 6 * 24 / 3 * 4);
  EXPECT_EQ(at(result, "limits"),
            worlds::schematics::limits_json(worlds::schematics::kLargeDetailBudget));
}

// Three outcomes that must stay apart: a picture, a result that gives a reason instead of a
// picture, and a failed command.
TEST_F(SchematicViewCommands, ThumbnailsAnswerThePictureOrTheLightLimitOrTheFault) {
  const std::string bytes = test_support::filled_sponge_v2(4, 2, 3);
  put("hut.schem", bytes);
  // One byte over the 8'388'608 that the library reports as thumbnail_max_bytes, yet far below its
  // max_file_bytes of 67'108'864. The content is no litematic, but the answer expected below names
  // the limit and not damage.
  put("huge.litematic", std::string(8'388'609, '\x0a'));
  put("crowded.schem", test_support::sponge_v2_with_palette(4096));

  json::value answer = ask("schematic_thumbnail", {{"name", "hut.schem"}});
  json::value result = at(answer, "result");
  ASSERT_TRUE(result.is_object()) << answer;
  EXPECT_TRUE(text(at(result, "thumbnail_data_url")).starts_with("data:image/png;base64,"));
  result.as_object().erase("thumbnail_data_url");
  // 4 * 2 * 3 = 24 blocks, all filled. The number in the signature equals the thumbnail_max_volume
  // that the library listing reports.
  EXPECT_EQ(result,
            (json::value{{"name", "hut.schem"},
                         {"signature", worlds::schematics::cache_key(bytes, "schem", 262'144)},
                         {"format", "Sponge v2"},
                         {"dimensions", json::array{4, 2, 3}},
                         {"blocks", 24},
                         {"previewable", true},
                         {"reason", nullptr}}));

  // Passing the light limit is no error: the command succeeds, the file stays previewable, and the
  // dimensions and block count are null because they are not known.
  EXPECT_EQ(outcome(ask("schematic_thumbnail", {{"name", "huge.litematic"}})),
            test_support::result_of(json::value{{"name", "huge.litematic"},
                                                {"signature", ""},
                                                {"format", "litematic"},
                                                {"dimensions", nullptr},
                                                {"blocks", nullptr},
                                                {"thumbnail_data_url", ""},
                                                {"previewable", true},
                                                {"reason", worlds::schematics::kOverLightLimit}}));
  // A palette past the fixed count is damage no budget lifts: the command fails.
  EXPECT_EQ(outcome(ask("schematic_thumbnail", {{"name", "crowded.schem"}})),
            error_of("原理图调色板超过 4096 种方块或为空，无法预览。"));
  // Goes to the session directly, since the fixture's ask() would send the id of the stored
  // instance.
  EXPECT_EQ(outcome(session.ask("schematic_thumbnail", {{"id", "nobody"}, {"name", "hut.schem"}})),
            error_of("找不到这个实例，请刷新列表。"));
}

}  // namespace
}  // namespace rpc
