// The world list and game rule changes, on level.dat files the independent
// NBT peer writes and reads.

#include "core/worlds/world_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/async_mutex.h"
#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/worlds/compression.h"
#include "core/worlds/modified_utf8.h"
#include "core/worlds/nbt.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/save_lookup.h"
#include "core/worlds/world_rules.h"
#include "tests/support/fake_game.h"
#include "tests/support/json_values.h"
#include "tests/support/nbt_peer.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// One value in the peer's JSON form. Longs are passed as text, such as "200", while bytes and ints
// are passed as numbers.
json::value tag(std::string_view type, json::value value) {
  return json::object{{"type", type}, {"value", std::move(value)}};
}

// Writes level.dat with the peer: a root holding a Data compound of `data`.
void write_level(const fs::path& save, const json::object& data) {
  fs::create_directories(save);
  json::value document = json::object{
      {"type", "compound"}, {"name", ""}, {"value", json::object{{"Data", tag("compound", data)}}}};
  write_file(save / "level.json", json::pretty(document, 2, false));  // members in this order
  // A failed assertion returns from this helper only; the calling test goes on.
  ASSERT_TRUE(test_support::nbt_peer(
      {"write", (save / "level.json").string(), (save / "level.dat").string(), "gz"}));
  // Leaves level.dat as the only file this helper adds to the save.
  fs::remove(save / "level.json");
}

// When the peer fails, the test is marked failed and a null value comes back, so a later at() on
// it fails too.
json::value peer_read(const fs::path& file) {
  auto text = test_support::nbt_peer({"read", file.string()});
  EXPECT_TRUE(text);
  return text ? test_support::parse_json(*text) : json::value();
}

// Runs the real listing on the fixture's instance "inst", whose saves folder the tests fill
// themselves.
class WorldList : public test_support::OneInstanceState {
 protected:
  fs::path saves = game_dir / "saves";

  json::value listed() {
    auto result = test_support::run_task(list_worlds(*state, "inst"));
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json::value();
  }
  // Expects an array of entries that each have a text "folder"; keeps their order, so a test can
  // compare the sorting.
  std::vector<std::string> folders(const json::value& list) {
    std::vector<std::string> names;
    for (const auto& entry : list.as_array()) names.emplace_back(entry.at("folder").as_string());
    return names;
  }
};

// Covers both directions: the table decodes stored bytes, with U+FFFD (EF BF BD) standing in for
// what cannot be decoded, and the last check encodes a text and decodes it again.
TEST(ModifiedUtf8, StoredTextsComeOutAsTheGameShowsThem) {
  const struct {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"plain", "plain"},
      {"\xC0\x80", std::string("\0", 1)},                // the two-byte NUL
      {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {"\xED\xA0\xBDx", "\xEF\xBF\xBDx"},                // a lone high surrogate
      {"\xED\xB8\x80", "\xEF\xBF\xBD"},                  // a lone low surrogate
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                     // a stray byte
      {"\xE4\xB8\x96", "\xE4\xB8\x96"},          // a character of the BMP
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // other tools' plain form
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_from_modified(c.stored), c.shown) << c.stored;
  // The four-byte character has to become a surrogate pair and return as one character, while the
  // two-byte one passes through next to it.
  EXPECT_EQ(utf8_from_modified(modified_utf8("a\xF0\x9F\x98\x80\xC3\xA9")),
            "a\xF0\x9F\x98\x80\xC3\xA9");
}

// One folder holds saves with distinct times, a tie, a broken level.dat and entries that must not
// appear, so a single listing shows the order, the fields and the skipping together.
TEST_F(WorldList, EntriesCarryTheirLevelDataAndSortByLastPlayed) {
  // allowCommands is 0 but allow_commands is 1, and either one is enough for cheats. Of the five
  // rules, "big" is a long and must be missing from the result.
  write_level(saves / "New",
              {{"LevelName", tag("string", "Neu")},
               {"LastPlayed", tag("long", "200")},
               {"allowCommands", tag("byte", 0)},
               {"allow_commands", tag("byte", 1)},
               {"GameRules", tag("compound", json::object{
                                                 {"keepInventory", tag("byte", 1)},
                                                 {"spawnRadius", tag("int", -3)},
                                                 {"doFireTick", tag("string", "false")},
                                                 {"maxTick", tag("string", "x")},
                                                 {"big", tag("long", "5")},
                                             })}});
  // Has no LevelName, so the folder name has to stand in. Its GameRules is a string, which still
  // wins over the valid game_rules compound beside it.
  write_level(saves / "Old", {{"LastPlayed", tag("long", "100")},
                              {"GameRules", tag("string", "none")},
                              {"game_rules", tag("compound", json::object{
                                                                 {"keepInventory", tag("byte", 0)},
                                                             })}});
  write_level(saves / "TieA", {{"LastPlayed", tag("long", "50")}});
  write_level(saves / "TieB", {{"LastPlayed", tag("long", "50")}});
  fs::create_directories(saves / "Broken");
  // Fails to load but is still a save to the lookup, so it is listed with an error and the time 0.
  write_file(saves / "Broken" / "level.dat", "not gzip");
  // Not saves, or names the lookup refuses.
  fs::create_directories(saves / "Empty");
  write_file(saves / "file.txt", "x");
  // Both of these have a valid level.dat, so only their names can keep them out of the list.
  write_level(saves / "back\\slash", {});
  write_level(saves / "co:lon", {});

  // The name as the game stores it, in modified UTF-8, written by our writer.
  Compound data;
  data.entries.push_back({"LevelName", Tag{String{modified_utf8("Sky \xF0\x9F\x98\x80")}}});
  // 150 lies between New's 200 and Old's 100, which fixes this save's place in the expected order.
  data.entries.push_back({"LastPlayed", Tag{std::int64_t{150}}});
  Compound root;
  root.entries.push_back({"Data", Tag{std::move(data)}});
  fs::create_directories(saves / "Emoji");
  ASSERT_TRUE(
      base::atomic_write(saves / "Emoji" / "level.dat",
                         compress(document("", Tag{std::move(root)}), Compression::gzip, 6)));

  const json::value list = listed();
  // The two equal ones keep the order the folder listing gives them.
  std::vector<std::string> ties;
  // Reads the order from the same unchanged folder instead of assuming one, since directory order
  // depends on the file system.
  for (const auto& entry : fs::directory_iterator(saves))
    if (entry.path().filename().string().starts_with("Tie"))
      ties.push_back(entry.path().filename().string());
  // Times run 200, 150, 100, 50, 50, 0. Empty, file.txt and the two refused names are absent.
  EXPECT_EQ(folders(list),
            (std::vector<std::string>{"New", "Emoji", "Old", ties[0], ties[1], "Broken"}));

  // Compares the whole object, so an added or renamed field fails here. maxTick shows that a
  // string other than "true" or "false" is labelled a number.
  EXPECT_EQ(list.at(0), test_support::parse_json(R"({
      "folder":"New","icon":null,"name":"Neu","allow_commands":true,"last_played":200,
      "rules":[{"key":"keepInventory","value":"true","kind":"bool"},
               {"key":"spawnRadius","value":"-3","kind":"number"},
               {"key":"doFireTick","value":"false","kind":"bool"},
               {"key":"maxTick","value":"x","kind":"number"}],
      "error":null})"));
  // Stored as a surrogate pair, the name must come out as ordinary four-byte UTF-8.
  EXPECT_EQ(list.at(1).at("name"), "Sky \xF0\x9F\x98\x80");
  // A GameRules entry that is no compound hides game_rules.
  EXPECT_EQ(list.at(2).at("rules"), json::array());
  EXPECT_EQ(list.at(2).at("name"), "Old");
  EXPECT_EQ(list.at(2).at("allow_commands"), false);
  const json::value& broken = list.at(5);
  EXPECT_EQ(broken.at("name"), "Broken");
  EXPECT_EQ(broken.at("last_played"), 0);
  EXPECT_EQ(broken.at("rules"), json::array());
  // The load failure reaches the entry word for word, beside the fallback values checked above.
  EXPECT_EQ(broken.at("error"), json::value(kNotGzipNbt));
}

// An unsuitable icon only leaves the field null, while a symbolic link in its place makes the
// whole listing fail.
TEST_F(WorldList, IconsAreSmallPngsAndAnIconLinkFailsTheListing) {
  write_level(saves / "World", {});
  const std::string png_head = "\x89PNG\r\n\x1a\n";
  // Sizes include the eight signature bytes: exactly 262144 bytes are shown and 262145 are not.
  // The last case is one byte short of the signature.
  const struct {
    std::string bytes;
    bool shown;
  } cases[] = {
      {png_head + std::string(kMaxIconBytes - png_head.size(), 'x'), true},
      {png_head + std::string(kMaxIconBytes + 1 - png_head.size(), 'x'), false},
      {"GIF89a" + std::string(100, 'x'), false},
      {png_head.substr(0, 7), false},
  };
  for (const auto& c : cases) {
    write_file(saves / "World" / "icon.png", c.bytes);
    const json::value icon = listed().at(0).at("icon");
    if (c.shown)
      EXPECT_EQ(icon, json::value("data:image/png;base64," + base::encode(c.bytes)));
    else
      EXPECT_EQ(icon, nullptr) << c.bytes.size();
  }
  // The link cannot be created while a file of that name exists.
  fs::remove(saves / "World" / "icon.png");
  // The link's target is a small file with the right signature, so only the link itself can be the
  // reason for the refusal.
  write_file(dir / "outside.png", png_head);
  fs::create_symlink(dir / "outside.png", saves / "World" / "icon.png");
  EXPECT_EQ(test_support::run_task(list_worlds(*state, "inst")).error(), base::kNoSymlinks);
}

TEST_F(WorldList, AtMostFiveHundredEntriesAreExamined) {
  write_level(saves / "w0", {});
  const std::string level = read_file(saves / "w0" / "level.dat");
  // Reuses the bytes of w0, so the peer runs once for all 600 saves.
  for (int i = 1; i < 600; ++i) write_file(saves / ("w" + std::to_string(i)) / "level.dat", level);
  // All 600 folders are valid saves, so the limit alone brings the count to 500.
  EXPECT_EQ(listed().as_array().size(), kMaxListedEntries);

  // An unknown instance gives the same error as asking the state for it directly.
  EXPECT_EQ(test_support::run_task(list_worlds(*state, "nobody")).error(),
            state->instance("nobody").error());
}

// Adds one save, "W", with cheats on and one rule of each stored kind: byte, boolean string,
// number string, int and long. The tests change these through save_world_rules and judge the
// result by the file.
class WorldRules : public WorldList {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the save is written into the instance it
    // prepares.
    WorldList::SetUp();
    write_level(save, {{"LevelName", tag("string", "R")},
                       {"allowCommands", tag("byte", 1)},
                       {"GameRules", tag("compound", json::object{
                                                         {"keepInventory", tag("byte", 0)},
                                                         {"doFireTick", tag("string", "false")},
                                                         {"randomTickSpeed", tag("string", "3")},
                                                         {"spawnRadius", tag("int", 10)},
                                                         {"big", tag("long", "5")},
                                                     })}});
  }
  // Sends the changes to "W" unless another name is given; the result is returned unchecked, so
  // tests can look at refusals.
  Result<void> save_rules(std::map<std::string, std::string> changes, std::string name = "W") {
    return test_support::run_task(save_world_rules(*state, "inst", name, std::move(changes)));
  }
  // Built from `saves`, a base class member and therefore already initialised here.
  fs::path save = saves / "W";
};

// The peer reads the file before and after, and everything but the four changed values must be
// equal, the untouched "big" and LevelName included.
TEST_F(WorldRules, ChangedRulesAreAllThatDiffersForAnIndependentReader) {
  const json::value before = peer_read(save / "level.dat");
  ASSERT_TRUE(save_rules({{"keepInventory", "true"},
                          {"doFireTick", "true"},
                          {"randomTickSpeed", "+7"},
                          {"spawnRadius", "-2147483648"}}));
  json::value expected = before;
  auto& rules = expected.at("value").at("Data").at("value").at("GameRules").at("value");
  // The rule keeps its stored kind: "true" becomes the byte 1 here, but stays text in the string
  // rule doFireTick.
  rules.at("keepInventory").at("value") = 1;
  rules.at("doFireTick").at("value") = "true";
  rules.at("randomTickSpeed").at("value") = "+7";  // a string rule keeps the text as sent
  // The lowest 32-bit value is still accepted; one less is refused in the next test.
  rules.at("spawnRadius").at("value") = -2147483648LL;
  EXPECT_EQ(peer_read(save / "level.dat"), expected);

  // No changes still writes the file, with the same values.
  ASSERT_TRUE(save_rules({}));
  EXPECT_EQ(peer_read(save / "level.dat"), expected);
}

// Each case breaks one check of save_world_rules, and the bytes of level.dat are compared after
// every attempt.
TEST_F(WorldRules, EachRefusalComesInOrderAndLeavesTheFileAsItWas) {
  std::map<std::string, std::string> many;
  // Makes 257 unknown rules, r0 to r256. The error has to be about their number, so the count is
  // checked before the names.
  for (int i = 0; i < 257; ++i) many["r" + std::to_string(i)] = "x";
  // Both cheat keys are protected although they are no rules of this save. Boolean texts must be
  // exactly "true" or "false", and the integers go one past each end of the 32-bit range.
  const struct {
    std::map<std::string, std::string> changes;
    std::string_view error;
  } cases[] = {
      {many, kTooManyChanges},
      {{{"allowCommands", "true"}}, kCheatsProtected},
      {{{"allow_commands", "true"}}, kCheatsProtected},
      {{{"nope", "1"}}, kUnknownRule},
      {{{"keepInventory", "1"}}, kNotABoolean},
      {{{"doFireTick", "TRUE"}}, kNotABoolean},
      {{{"randomTickSpeed", "true"}}, kNotAnInteger},
      {{{"spawnRadius", "3.5"}}, kNotAnInteger},
      {{{"spawnRadius", "+"}}, kNotAnInteger},
      {{{"spawnRadius", ""}}, kNotAnInteger},
      {{{"spawnRadius", "2147483648"}}, kNotAnInteger},
      {{{"spawnRadius", "-2147483649"}}, kNotAnInteger},
      {{{"spawnRadius", "99999999999999999999999"}}, kNotAnInteger},
      {{{"spawnRadius", " 1"}}, kNotAnInteger},
      {{{"big", "1"}}, kRuleKindUnsupported},
      // One good change does not save when another fails.
      {{{"keepInventory", "true"}, {"spawnRadius", "x"}}, kNotAnInteger},
  };
  const std::string original = read_file(save / "level.dat");
  // All cases run on the same save, which works because a refusal must leave it unchanged for the
  // next one.
  for (const auto& c : cases) {
    EXPECT_EQ(save_rules(c.changes).error(), c.error) << c.changes.begin()->first;
    EXPECT_EQ(read_file(save / "level.dat"), original);
  }
  // Even without changes the name is checked first: ".." is a bad name, "Missing" a well-formed
  // one with no save behind it.
  EXPECT_EQ(save_rules({}, "..").error(), kBadSaveName);
  EXPECT_EQ(save_rules({}, "Missing").error(), kNotASave);
  // After all those refusals, none may have left the state's operation lock held.
  EXPECT_FALSE(state->operation_lock().is_locked());
}

// The state of the save is judged before the changes are, which is shown by sending changes that
// would be refused themselves.
TEST_F(WorldRules, SavesWithoutCheatsOrRulesAreRefusedBeforeTheChanges) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 257; ++i) many["r" + std::to_string(i)] = "x";
  // An int 1 does not switch cheats on, since only a byte counts. In the last case the int under
  // GameRules hides the valid game_rules, giving a format error instead of "no rules".
  const struct {
    json::object data;
    std::string_view error;
  } cases[] = {
      {{{"allowCommands", tag("byte", 0)}, {"GameRules", tag("compound", json::object{})}},
       kCheatsOff},
      {{{"allowCommands", tag("int", 1)}, {"GameRules", tag("compound", json::object{})}},
       kCheatsOff},
      {{{"allowCommands", tag("byte", 1)}}, kNoRules},
      {{{"allowCommands", tag("byte", 1)},
        {"GameRules", tag("int", 1)},
        {"game_rules", tag("compound", json::object{})}},
       kBadRulesFormat},
  };
  for (const auto& c : cases) {
    write_level(save, c.data);
    const std::string original = read_file(save / "level.dat");
    // The cheats cases send 257 changes and must still answer that cheats are off, so that check
    // precedes the count. The others send none, so the refusal cannot come from a change.
    EXPECT_EQ(
        save_rules(c.error == kCheatsOff ? many : std::map<std::string, std::string>{}).error(),
        c.error);
    EXPECT_EQ(read_file(save / "level.dat"), original);
  }
  // Rules under game_rules when GameRules is absent.
  write_level(save, {{"allow_commands", tag("byte", 1)},
                     {"game_rules", tag("compound", json::object{{"k", tag("int", 1)}})}});
  ASSERT_TRUE(save_rules({{"k", "2"}}));
  EXPECT_EQ(peer_read(save / "level.dat")
                .at("value")
                .at("Data")
                .at("value")
                .at("game_rules")
                .at("value")
                .at("k")
                .at("value"),
            2);
}

// Two separate guards: the state's own record of running games, and a lock that something else
// holds on the save's session.lock.
TEST_F(WorldRules, ARunningInstanceOrAGameHoldingTheSaveIsRefused) {
  const std::string original = read_file(save / "level.dat");
  (**state->running_games.lock())["inst"] = state::RunningGame{.pid = 42};
  EXPECT_EQ(save_rules({{"keepInventory", "true"}}).error(), kInstanceRunning);
  // Without this the next attempt would be refused for the running instance and never show the
  // lock check.
  state->running_games.lock().value()->clear();

  test_support::OutsideGame game(dir.path(), "lock game/saves/W/session.lock\nwait\n");
  // Waits until the lock is really held; otherwise the save could get in first.
  ASSERT_EQ(game.wait_for("LOCKED"), "LOCKED game/saves/W/session.lock");
  EXPECT_EQ(save_rules({{"keepInventory", "true"}}).error(), kSaveInUse);
  // Checked once after both refusals, as neither may write.
  EXPECT_EQ(read_file(save / "level.dat"), original);
}

}  // namespace

}  // namespace worlds
