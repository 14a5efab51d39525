// The facts the export page reads about a save, from level.dat files the
// independent NBT peer writes.

#include "core/worlds/world_export_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/worlds/nbt.h"
#include "core/worlds/save_lookup.h"
#include "tests/support/json_values.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

// Works on one world, W, which info() asks for by default. write_level() must run before info()
// for the save to have a readable level.dat, and calling it again replaces the earlier one.
class ExportInfo : public test_support::OneInstanceState {
 protected:
  // level.dat with a Data compound of these members, given as peer JSON.
  void write_level(std::string_view members) {
    write_file(save / "level.json",
               R"({"type":"compound","name":"","value":{"Data":{"type":"compound","value":{)" +
                   std::string(members) + "}}}}");
    // A fatal assertion returns from the function it stands in, so this helper has to be void, and
    // a failure here does not by itself end the calling test.
    ASSERT_TRUE(test_support::nbt_peer(
        {"write", (save / "level.json").string(), (save / "level.dat").string(), "gz"}));
  }
  Result<json::value> info(std::string name = "W") {
    return test_support::run_task(world_export_info(*state, "inst", name));
  }
  // The base class is constructed before this member, so game_dir is ready for use here.
  fs::path save = game_dir / "saves" / "W";
};

TEST_F(ExportInfo, HeightsFollowTheDataVersionAndOnlyDimensionsWithRegionsCount) {
  fs::create_directories(save / "region");
  fs::create_directories(save / "DIM-1" / "data");  // a nether without regions
  fs::create_directories(save / "DIM1" / "region");
  // 2824 is one below the tall world version, so the old range is expected. SpawnX is a Short to
  // show that narrower kinds are read with their sign.
  write_level(R"("DataVersion":{"type":"int","value":2824},"SpawnX":{"type":"short","value":-5},
                 "SpawnZ":{"type":"int","value":7},"SpawnY":{"type":"long","value":"9"})");
  auto first = info();
  ASSERT_TRUE(first) << first.error();
  // A long is no number here: SpawnY falls back to 64.
  EXPECT_EQ(*first, test_support::parse_json(R"({"spawn_x":-5,"spawn_y":64,"spawn_z":7,
      "min_y":0,"max_y":255,"data_version":2824,
      "dimensions":[{"id":"overworld","name":"主世界"},{"id":"end","name":"末地"}],
      "limits":{"schem":1048576,"obj":262144,"max_horizontal":128,"max_height":256,
                "zip_horizontal":1024}})"));

  // The nether folder existed before; adding region inside it is what makes it count as the third
  // dimension.
  fs::create_directories(save / "DIM-1" / "region");
  write_level(R"("DataVersion":{"type":"int","value":2825},"SpawnY":{"type":"byte","value":-3})");
  auto second = info();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("min_y"), -64);
  EXPECT_EQ(second->at("max_y"), 319);
  // The spawn height is passed on as stored, below zero too.
  EXPECT_EQ(second->at("spawn_y"), -3);
  EXPECT_EQ(second->at("dimensions").as_array().size(), 3u);
}

TEST_F(ExportInfo, SavesThatCannotBeReadAnswerTheirSentence) {
  EXPECT_EQ(info("Missing").error(), kNotASave);
  // The file now exists but its text is not gzip data, so the error differs from that of a missing
  // save.
  write_file(save / "level.dat", "plain");
  EXPECT_EQ(info().error(), kNotGzipNbt);
}

}  // namespace

}  // namespace worlds
