/*
 * Tests the skin library from its rules up to its commands. The first tests give index texts,
 * names, ids and paths straight to the functions. The fixture tests run the commands to completion
 * on an AppState in a temporary folder, then read the files back to see what was really stored.
 * The index texts are built by hand, so that a test can feed parse_index text that serialize would
 * not write. Refusals are compared by message, which also shows which check came first.
 */
#include "core/accounts/skin_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/accounts/authentication_agent.h"
#include "core/accounts/skin_files.h"
#include "core/accounts/skin_library_commands.h"
#include "core/accounts/skin_png.h"
#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/run_task.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_dir.h"

namespace accounts {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_task;
using test_support::write_file;
namespace lib = accounts::skin_library;

namespace {

const std::string kId1 = "0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210";

// The name is quoted as JSON, so it may hold a line break and still reach the name check; id and
// model are pasted in as they are and must need no escaping.
std::string skin_record(const std::string& id, const std::string& name = "Steve",
                        const std::string& model = "default") {
  return R"({"id":")" + id + R"(","name":)" + json::quoted(name) + R"(,"model":")" + model +
         R"(","source":"s","created_at":5})";
}

// version is pasted in as raw JSON: 2 gives a number, "1" with its quotes a string. The skins are
// joined with commas, and an empty list gives [].
std::string index_text(const std::vector<std::string>& skins, const std::string& assignments = "{}",
                       const std::string& version = "1") {
  std::string list;
  for (const auto& s : skins) list += (list.empty() ? "" : ",") + s;
  return R"({"schema_version":)" + version + R"(,"skins":[)" + list + R"(],"assignments":)" +
         assignments + "}";
}

std::string many_ids(std::size_t count) {
  std::vector<std::string> skins;
  for (std::size_t i = 0; i < count; ++i) {
    char id[33];
    // Pads to 32 hexadecimal digits, which with the closing zero fill the 33 chars: 10 becomes 31
    // zeros and an a. Each i gives a different valid id.
    std::snprintf(id, sizeof id, "%032zx", i);
    skins.push_back(skin_record(id));
  }
  return index_text(skins);
}

// Version 2 fits the 8-bit field and is refused as a version, while 256 does not fit and makes the
// index count as damaged. In the case with both a bad name and a bad model, the name's message
// proves that the name is checked first.
TEST(SkinLibraryIndex, ChecksRunInTheirOrder) {
  struct Case {
    std::string label, text;
    Result<std::size_t> skins;  // how many skins read, or the refusal
  };
  auto refused = [](std::string_view text) { return Result<std::size_t>(fail(std::string(text))); };
  const std::vector<Case> cases = {
      {"empty", index_text({}), 0},
      {"100 skins", many_ids(100), 100},
      {"101 skins", many_ids(101), refused(lib::kVersionOrCount)},
      {"version 2", index_text({}, "{}", "2"), refused(lib::kVersionOrCount)},
      {"version as text", index_text({}, "{}", "\"1\""), refused(lib::kIndexDamaged)},
      {"version 256", index_text({}, "{}", "256"), refused(lib::kIndexDamaged)},
      {"extra key", R"({"x":1,"schema_version":1,"skins":[],"assignments":{}})", 0},
      {"missing assignments", R"({"schema_version":1,"skins":[]})", refused(lib::kIndexDamaged)},
      {"repeated key", R"({"schema_version":1,"schema_version":1,"skins":[],"assignments":{}})",
       refused(lib::kIndexDamaged)},
      {"text after", index_text({}) + " x", refused(lib::kIndexDamaged)},
      {"negative time",
       index_text(
           {R"({"id":")" + kId1 + R"(","name":"a","model":"slim","source":"","created_at":-1})"}),
       refused(lib::kIndexDamaged)},
      {"fractional time",
       index_text(
           {R"({"id":")" + kId1 + R"(","name":"a","model":"slim","source":"","created_at":1.5})"}),
       refused(lib::kIndexDamaged)},
      {"upper-case id", index_text({skin_record("0123456789ABCDEF0123456789abcdef")}),
       refused(lib::kIdInvalid)},
      {"bad name before bad model", index_text({skin_record(kId1, "a\nb", "Slim")}),
       refused(lib::kNameInvalid)},
      {"bad model", index_text({skin_record(kId1, "a", "Slim")}), refused(lib::kModelInvalid)},
      {"duplicate", index_text({skin_record(kId1), skin_record(kId1)}), refused(lib::kDuplicate)},
      {"stale assignment", index_text({skin_record(kId1)}, R"({"acc":")" + kId2 + "\"}"),
       refused(lib::kStaleAssignment)},
      {"names kept as stored", index_text({skin_record(kId1, " padded ")}), 1},
  };
  for (const auto& c : cases) {
    auto read = lib::parse_index(c.text);
    // A read that fails where a count was expected is compared as its error, so the test reports
    // the refusal instead of reaching into a value that is not there.
    if (c.skins)
      EXPECT_EQ(read ? Result<std::size_t>(read->skins.size()) : fail(read.error()), c.skins)
          << c.label;
    else
      EXPECT_EQ(read.error(), c.skins.error()) << c.label;
  }
  // Reading checks a stored name but does not trim it, unlike name(), which returns the trimmed
  // text.
  EXPECT_EQ(lib::parse_index(index_text({skin_record(kId1, " padded ")}))->skins[0].name,
            " padded ");
}

TEST(SkinLibraryIndex, IsWrittenCompactInItsKeyOrder) {
  lib::Library library;
  library.skins.push_back({kId1, "名字", "slim", "来源", 7});
  // Put in as b, a and written as a, b, because the map keeps its keys sorted.
  library.assignments = {{"b", kId1}, {"a", kId1}};
  const std::string text = lib::serialize(library);
  EXPECT_EQ(text, R"({"schema_version":1,"skins":[{"id":")" + kId1 +
                      R"(","name":"名字","model":"slim","source":"来源","created_at":7}],)"
                      R"("assignments":{"a":")" +
                      kId1 + R"(","b":")" + kId1 + "\"}}");
  EXPECT_EQ(lib::parse_index(text), library);
}

TEST(SkinLibraryRules, NamesModelsAndIds) {
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so 40 of them are 120 bytes: the limit
  // counts characters, and the 41st is refused.
  for (int i = 0; i < 40; ++i) chinese += "皮";
  struct Case {
    std::string proposed;
    std::optional<std::string> accepted;
  };
  // Tab, line feed and U+0085 are trimmed at the ends but refused inside a name. What is empty
  // after trimming is refused as well.
  const std::vector<Case> cases = {
      {chinese, chinese},           {chinese + "皮", std::nullopt},
      {"  Alex  ", "Alex"},         {"\tAlex\n", "Alex"},
      {"\u0085Alex\u0085", "Alex"}, {"Al\tex", std::nullopt},
      {"Al\nex", std::nullopt},     {"Al\u0085ex", std::nullopt},
      {"Al\u007fex", std::nullopt}, {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto named = lib::name(c.proposed);
    if (c.accepted)
      EXPECT_EQ(named, *c.accepted) << c.proposed;
    else
      EXPECT_EQ(named.error(), lib::kNameInvalid) << c.proposed;
  }
  EXPECT_EQ(lib::model("slim"), "slim");
  EXPECT_EQ(lib::model("default"), "default");
  EXPECT_EQ(lib::model("Slim").error(), lib::kModelInvalid);
  EXPECT_EQ(lib::model(" slim").error(), lib::kModelInvalid);
  // The 31 letters fail on length alone. The last id has the full 32 characters, so its slash is
  // what refuses it; the id becomes a file name and must not hold a separator.
  for (std::string bad : {std::string("0123456789ABCDEF0123456789abcdef"), std::string(31, 'a'),
                          std::string("../../../../../../../../../etc/x"),
                          std::string("0123456789abcdef0123456789abcde/")})
    EXPECT_EQ(lib::image_path(fs::path("/d"), bad).error(), lib::kIdInvalid) << bad;
  EXPECT_EQ(lib::image_path(fs::path("/d"), kId1), fs::path("/d/skins/library/" + kId1 + ".png"));
}

TEST(SkinLibraryFiles, TheBoundedReaderTakesOnlyPlainFilesUpToOneMebibyte) {
  test_support::TempDir dir;
  // 1,048,576 is 1024 times 1024 bytes; that size is still taken and one byte more is refused.
  write_file(dir / "exact", std::string(1'048'576, 'x'));
  write_file(dir / "over", std::string(1'048'577, 'x'));
  // The link leads to a file that reads well by itself, so the refusal is about the link.
  fs::create_symlink(dir / "exact", dir / "link");
  fs::create_directory(dir / "folder");
  // Opening a FIFO for reading normally waits for a writer. None comes here, so a reader that
  // waited would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(lib::read_file(dir / "exact")->size(), 1'048'576u);
  for (const char* name : {"over", "link", "folder", "fifo"})
    EXPECT_EQ(lib::read_file(dir / name).error(), lib::kNotPlainFile) << name;
  EXPECT_EQ(lib::read_file(dir / "missing").error(),
            std::string(lib::kCannotReadPrefix) + "No such file or directory (os error 2)");
}

// Gives each test a fresh data folder and adds two offline accounts and one Microsoft account to
// its state. The path and index helpers look at the files directly, past the library's own code.
class SkinLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = *state::AppState::create(dir / "data");
    test_support::add_accounts(*state, {test_support::offline_account("off1", "Steve"),
                                        test_support::offline_account("off2", "Alex"),
                                        test_support::microsoft_account("ms", "Online")});
  }
  fs::path data() const { return dir / "data"; }
  std::string index() const { return read_file(data() / "skins/library.json"); }
  fs::path image(const std::string& id) const { return data() / "skins/library" / (id + ".png"); }
  // Imports a fixture under `file_name` and returns the new id.
  std::string import(const std::string& file_name, const std::string& png) {
    write_file(dir / file_name, png);
    auto view = run_task(lib::skin_library_import(*state, (dir / file_name).string()));
    EXPECT_TRUE(view) << view.error();
    if (!view) return {};
    return std::string(*json::text_member(*view, "added_id"));
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  const std::string png =
      test_support::make_png({.ancillary = test_support::every_ancillary_kind()});
  // Must follow png, since members are initialised in the order they are declared. Stored and
  // exported images are compared with this, not with png.
  const std::string cleaned = *accounts::clean_png(png);
};

// With no index yet but a player.png in place, the first command builds the library from it. The
// image is stored cleaned under a new id, and the original files stay.
TEST_F(SkinLibraryTest, TheFirstUseTakesTheCurrentSkinOverForOfflineAccounts) {
  write_file(data() / "skins/player.png", png);
  write_file(data() / "skins/profile.json", R"({"model":"slim","source":"x"})");
  auto view = run_task(lib::skin_library(*state));
  ASSERT_TRUE(view) << view.error();
  auto library = lib::read_index(*state);
  ASSERT_TRUE(library) << library.error();
  ASSERT_EQ(library->skins.size(), 1u);
  const lib::Skin& skin = library->skins[0];
  EXPECT_EQ(skin.name, "旧版皮肤");
  EXPECT_EQ(skin.model, "slim");
  EXPECT_EQ(skin.source, "从旧版本保留");
  std::map<std::string, std::string> every_offline;  // the state's own first account included
  for (const auto& account : (*state->database.lock())->accounts)
    if (account.kind == "offline") every_offline[account.id] = skin.id;
  EXPECT_TRUE(every_offline.contains("off1") && every_offline.contains("off2"));
  // Comparing the whole map also proves that the Microsoft account was given no skin.
  EXPECT_EQ(library->assignments, every_offline);
  EXPECT_EQ(read_file(image(skin.id)), cleaned);
  EXPECT_EQ(read_file(data() / "skins/player.png"), png);
  EXPECT_TRUE(fs::exists(data() / "skins/profile.json"));
  EXPECT_EQ(*json::text_member((*view).as_object()["skins"].as_array()[0], "image"),
            "data:image/png;base64," + base::encode(cleaned));
}

TEST_F(SkinLibraryTest, AFirstUseImportThatFailsWritesNoIndex) {
  // A broken current skin fails every load and leaves no index behind.
  write_file(data() / "skins/player.png", "not a png");
  // Had the first round left an index, the second would read that and not fail on the image again.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run_task(lib::skin_library(*state)).error(), accounts::kSkinNotPng);
  EXPECT_FALSE(fs::exists(data() / "skins/library.json"));

  // A profile over 64 KiB counts as none: the model is the default one.
  write_file(data() / "skins/player.png", png);
  // The padding alone is 65,536 bytes, so the whole file is over the limit. It is valid JSON and
  // says slim, so getting default shows that it was not used.
  write_file(data() / "skins/profile.json",
             R"({"model":"slim","pad":")" + std::string(65'536, ' ') + "\"}");
  auto library = lib::load(*state);
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(library->skins.at(0).model, "default");

  // Without a current skin the first load writes an empty library.
  fs::remove(data() / "skins/library.json");
  fs::remove(data() / "skins/player.png");
  EXPECT_EQ(lib::load(*state), lib::Library{});
  EXPECT_EQ(index(), R"({"schema_version":1,"skins":[],"assignments":{}})");
}

TEST_F(SkinLibraryTest, ImportNamesTheSkinAfterItsFile) {
  const std::string id = import("Creeper.png", png);
  // Only .png is taken off, which leaves 50 letters and .skin; the cut to 40 then keeps letters
  // only.
  const std::string long_id = import(std::string(50, 'n') + ".skin.png", png);
  auto library = lib::read_index(*state);
  ASSERT_TRUE(library);
  ASSERT_EQ(library->skins.size(), 2u);
  EXPECT_EQ(library->skins[0],
            (lib::Skin{id, "Creeper", "default", "从本机导入", library->skins[0].created_at}));
  EXPECT_EQ(library->skins[1].name, std::string(40, 'n'));
  EXPECT_EQ(read_file(image(id)), cleaned);

  // The stem is three spaces, which the default name does not replace; trimming leaves nothing, so
  // the import is refused.
  write_file(dir / "   .png", png);
  EXPECT_EQ(run_task(lib::skin_library_import(*state, (dir / "   .png").string())).error(),
            lib::kNameInvalid);
  write_file(dir / "big.png", test_support::make_png({.pad_to = 1'048'577}));
  fs::create_symlink(dir / "Creeper.png", dir / "link.png");
  for (const char* name : {"big.png", "link.png"})
    EXPECT_EQ(run_task(lib::skin_library_import(*state, (dir / name).string())).error(),
              lib::kNotPlainFile);
  // A bad file is reported before a damaged library.
  write_file(data() / "skins/library.json", "{");
  EXPECT_EQ(run_task(lib::skin_library_import(*state, (dir / "big.png").string())).error(),
            lib::kNotPlainFile);
  EXPECT_EQ(run_task(lib::skin_library_import(*state, (dir / "Creeper.png").string())).error(),
            lib::kIndexDamaged);
  // The damaged index stays byte for byte as it was, not replaced by an empty one.
  EXPECT_EQ(lib::read_file(data() / "skins/library.json"), "{");
}

TEST_F(SkinLibraryTest, UpdateRemoveApplyAndExport) {
  // Applying a skin asks for the injector first; with the agent in place that step succeeds here.
  test_support::place_agent(data());
  const std::string id = import("a.png", png);
  const std::string other = import("b.png", test_support::make_png({.height = 32, .seed = 3}));

  auto updated = run_task(lib::skin_library_update(*state, id, "  New name  ", "slim"));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(lib::read_index(*state)->skins[0].name, "New name");
  const std::string before = index();
  // The name is acceptable and the model is not. The unchanged index below shows that the name is
  // not saved on its own.
  EXPECT_EQ(run_task(lib::skin_library_update(*state, id, "Other", "Slim")).error(),
            lib::kModelInvalid);
  // update only looks the id up, so a malformed one is simply not found; remove checks its form
  // and answers kIdInvalid.
  EXPECT_EQ(run_task(lib::skin_library_update(*state, "../x", "n", "slim")).error(),
            lib::kSkinGoneChoose);
  EXPECT_EQ(index(), before);

  struct Apply {
    std::optional<std::string> id;
    std::string account;
    std::optional<std::string_view> error;
  };
  // The rows run in order on one library. off2 gets id, then other in its place, then nothing, so
  // only off1 is left wearing id when the loop ends.
  const std::vector<Apply> applies = {
      {id, "off1", std::nullopt},           {id, "off2", std::nullopt},
      {other, "off2", std::nullopt},        {std::nullopt, "off2", std::nullopt},
      {std::nullopt, "off2", std::nullopt},  // nothing to clear is no failure
      {id, "ms", lib::kManagedElsewhere},   {std::nullopt, "ms", lib::kManagedElsewhere},
      {id, "gone", lib::kAccountRemoved},   {kId2, "off1", lib::kSkinGoneChoose},
  };
  for (const auto& a : applies) {
    auto applied = run_task(lib::skin_library_apply(*state, a.id, a.account));
    if (a.error)
      EXPECT_EQ(applied.error(), *a.error) << a.account;
    else
      EXPECT_TRUE(applied) << a.account << ": " << applied.error();
  }
  EXPECT_EQ(lib::read_index(*state)->assignments,
            (std::map<std::string, std::string>{{"off1", id}}));

  // A skin whose image is gone shows no image and cannot be assigned or exported.
  fs::remove(image(other));
  auto shown = run_task(lib::skin_library(*state));
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->as_object()["skins"].as_array()[1].as_object()["image"].is_null());
  EXPECT_TRUE(run_task(lib::skin_library_apply(*state, other, "off2"))
                  .error()
                  .starts_with(lib::kCannotReadPrefix));
  EXPECT_TRUE(run_task(lib::skin_library_export(*state, other, (dir / "x.png").string()))
                  .error()
                  .starts_with(lib::kCannotReadPrefix));

  const fs::path exported = dir / "new/folder/out.png";
  ASSERT_TRUE(run_task(lib::skin_library_export(*state, id, exported.string())));
  EXPECT_EQ(read_file(exported), cleaned);
  // Masked to the permission bits, the file must be readable and writable by its owner alone, mode
  // 0600.
  EXPECT_EQ(fs::status(exported).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run_task(lib::skin_library_export(*state, "nope", exported.string())).error(),
            lib::kSkinGoneChoose);

  EXPECT_EQ(run_task(lib::skin_library_remove(*state, "0123456789ABCDEF0123456789ABCDEF")).error(),
            lib::kIdInvalid);
  auto removed = run_task(lib::skin_library_remove(*state, other));  // its image is already gone
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->as_object().contains("notice"));
  // Now two accounts wear the skin, so the empty assignments after its removal show that both
  // links to it are dropped.
  ASSERT_TRUE(run_task(lib::skin_library_apply(*state, id, "off2")));
  removed = run_task(lib::skin_library_remove(*state, id));
  ASSERT_TRUE(removed);
  EXPECT_EQ(json::compact(*removed), R"({"assignments":{},"limit":100,"skins":[]})");
  EXPECT_FALSE(fs::exists(image(id)));
  EXPECT_EQ(run_task(lib::skin_library_remove(*state, id)).error(), lib::kSkinGone);
}

TEST_F(SkinLibraryTest, AssigningNeedsTheAgentAndAssignsNothingWithoutIt) {
  const std::string id = import("a.png", png);
  test_support::TestEndpoints refuse{std::uint16_t{1}};  // nothing listens there
  auto applied = run_task(lib::skin_library_apply(*state, id, "off1"));
  EXPECT_EQ(applied.error(), accounts::kSkinServiceUnreachable);
  // The injector is obtained before the assignment is written, so its failure leaves the map
  // empty.
  EXPECT_TRUE(lib::read_index(*state)->assignments.empty());
}

TEST_F(SkinLibraryTest, AnAddedImageGoesAgainWhenTheIndexCannotBeSaved) {
  // A folder in the index's place makes the save's rename fail.
  fs::create_directories(data() / "skins/library.json/held");
  // Handed to add directly, since a command would first load the index, and a folder now stands in
  // its place.
  lib::Library library;
  auto added = lib::add(*state, library, png, "Name", "here", "default");
  ASSERT_FALSE(added);
  // is_empty throws for a missing folder, so this also shows that add had got as far as creating
  // it.
  EXPECT_TRUE(fs::is_empty(data() / "skins/library"));
}

TEST_F(SkinLibraryTest, AFullLibraryTakesNoMore) {
  write_file(data() / "skins/library.json", many_ids(100));
  write_file(dir / "a.png", png);
  EXPECT_EQ(run_task(lib::skin_library_import(*state, (dir / "a.png").string())).error(),
            lib::kLibraryFull);
  EXPECT_EQ(index(), many_ids(100));
  // The one entry is library.json. Even the image folder is absent, so the limit is checked before
  // anything is written.
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "skins"), fs::directory_iterator()), 1);
}

}  // namespace

}  // namespace accounts
