#include "core/accounts/account_skins.h"

#include <gtest/gtest.h>

#include "core/accounts/authentication_agent.h"
#include "core/accounts/skin_files.h"
#include "core/accounts/skin_png.h"
#include "core/base/base64.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/run_task.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_dir.h"

namespace accounts {

namespace fs = std::filesystem;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::read_file;
using test_support::run_task;
using test_support::TestEndpoints;
using test_support::write_file;

namespace {

constexpr const char* kLookup = "api.mojang.com";
constexpr const char* kSession = "sessionserver.mojang.com";
constexpr const char* kTextures = "textures.minecraft.net";
const std::string kUuid = "0123456789ABCDEF0123456789abcdef";

class AccountSkinsTest : public ::testing::Test {
 protected:
  void SetUp() override { state = *state::AppState::create(dir / "data"); }
  fs::path data() const { return dir / "data"; }

  // Publishes a player whose textures name `skin_url` and `model`.
  void publish(const std::string& name, const std::string& uuid, const std::string& skin_url,
               const std::string& model = "slim") {
    fake.route(kLookup, "/users/profiles/minecraft/" + name,
               FakeRoute{.body = json::compact(json::value{{"id", uuid}, {"name", name}})});
    json::object skin{{"url", skin_url}};
    if (!model.empty()) skin["metadata"] = json::object{{"model", model}};
    const std::string textures =
        base::encode(json::compact(json::value{{"textures", {{"SKIN", skin}}}}));
    publish_profile(
        uuid,
        json::compact(json::value{
            {"id", uuid},
            {"name", name},
            {"properties", json::array{json::object{{"name", "textures"}, {"value", textures}}}}}));
    fake.route(kTextures, "/texture/abc", FakeRoute{.body = png});
  }
  void publish_profile(const std::string& uuid, std::string body) {
    fake.route(kSession, "/session/minecraft/profile/" + uuid, FakeRoute{.body = std::move(body)});
  }
  Result<accounts::PlayerSkin> download(std::string player) {
    return run_task(accounts::download_player(*state, std::move(player)));
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  HttpsFake fake{{kLookup, kSession, kTextures, "authlib-injector.yushi.moe"}};
  TestEndpoints endpoints{fake};
  const std::string png = test_support::make_png({.height = 32, .color_type = 2});
};

TEST_F(AccountSkinsTest, APlayerIsFoundByNameOrUuid) {
  publish("Notch_2", kUuid, "http://textures.minecraft.net/texture/abc");
  auto by_name = download("  Notch_2 ");
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->png, png);  // as served: cleaning is the caller's
  EXPECT_EQ(by_name->model, "slim");
  EXPECT_EQ(by_name->source, "来自角色 Notch_2");
  EXPECT_EQ(fake.urls(), (std::vector<std::string>{
                             "https://api.mojang.com/users/profiles/minecraft/Notch_2",
                             "https://sessionserver.mojang.com/session/minecraft/profile/" + kUuid,
                             "https://textures.minecraft.net/texture/abc"}));

  fake.clear_log();
  auto by_uuid = download("01234567-89AB-CDEF-0123-456789abcdef");
  ASSERT_TRUE(by_uuid) << by_uuid.error();
  EXPECT_EQ(fake.count(kLookup, ""), 0u);
  EXPECT_EQ(fake.urls().front(),
            "https://sessionserver.mojang.com/session/minecraft/profile/" + kUuid);

  for (std::string bad :
       {"ab", "seventeen_letters", "with-hyphen", "0123456789ABCDEF0123456789abcdeg", ""})
    EXPECT_EQ(download(bad).error(), accounts::kPlayerInvalid) << bad;
}

TEST_F(AccountSkinsTest, EveryWrongAnswerHasItsSentence) {
  auto textures_value = [](const json::value& textures) {
    return base::encode(json::compact(textures));
  };
  auto profile_with = [](json::value properties) {
    return json::compact(json::value{{"id", kUuid}, {"properties", std::move(properties)}});
  };
  struct Case {
    std::string label;
    std::string profile;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"not json", "{", accounts::kProfileInvalid},
      {"no properties", R"({"id":"x"})", accounts::kNoSkinProperties},
      {"no textures", profile_with(json::array{json::object{{"name", "other"}}}),
       accounts::kNoSkinSet},
      {"value not text",
       profile_with(json::array{json::object{{"name", "textures"}, {"value", 1}}}),
       accounts::kNoSkinSet},
      {"not base64",
       profile_with(json::array{json::object{{"name", "textures"}, {"value", "e30"}}}),
       accounts::kTexturesEncoding},
      {"not canonical",
       profile_with(json::array{json::object{{"name", "textures"}, {"value", "e31="}}}),
       accounts::kTexturesEncoding},
      {"decoded not json",
       profile_with(json::array{json::object{{"name", "textures"}, {"value", base::encode("{")}}}),
       accounts::kTexturesFormat},
      {"no url",
       profile_with(json::array{
           json::object{{"name", "textures"},
                        {"value", textures_value({{"textures", {{"SKIN", {{"x", 1}}}}}})}}}),
       accounts::kNoSkinSet},
      {"foreign host",
       profile_with(json::array{json::object{
           {"name", "textures"},
           {"value", textures_value(
                         {{"textures", {{"SKIN", {{"url", "https://evil.example.test/t"}}}}}})}}}),
       accounts::kSkinUrlInvalid},
  };
  for (const auto& c : cases) {
    publish_profile(kUuid, c.profile);
    EXPECT_EQ(download(kUuid).error(), c.error) << c.label;
  }
  fake.route(kLookup, "/users/profiles/minecraft/Nobody", FakeRoute{.body = R"({"name":"x"})"});
  EXPECT_EQ(download("Nobody").error(), accounts::kPlayerNotFound);
  fake.route(kLookup, "/users/profiles/minecraft/Nobody", FakeRoute{.body = "<html>"});
  EXPECT_EQ(download("Nobody").error(), accounts::kLookupInvalid);
  fake.route(kLookup, "/users/profiles/minecraft/Nobody", FakeRoute{.body = R"({"id":"12"})"});
  EXPECT_EQ(download("Nobody").error(), accounts::kPlayerUuidInvalid);
  fake.route(kLookup, "/users/profiles/minecraft/Nobody",
             FakeRoute{.body = std::string(100'001, ' ')});
  EXPECT_EQ(download("Nobody").error(), accounts::kSkinReplyTooLarge);
  fake.route(kLookup, "/users/profiles/minecraft/Nobody",
             FakeRoute{.body = R"({"id":")" + kUuid + "\"}" + std::string(100'000 - 41, ' ')});
  publish_profile(kUuid, "{");
  EXPECT_EQ(download("Nobody").error(), accounts::kProfileInvalid);  // exactly the cap passes
}

TEST_F(AccountSkinsTest, TheCurrentSkinIsStoredCleanShownAndReset) {
  publish("Alex", kUuid, "https://textures.minecraft.net/texture/abc");
  // Without the agent, and with it unobtainable, nothing is written.
  fake.route("authlib-injector.yushi.moe", "/artifact/latest.json", FakeRoute{.status = 500});
  EXPECT_FALSE(run_task(accounts::skin_download(*state, "Alex")));
  EXPECT_FALSE(fs::exists(data() / "skins/player.png"));
  EXPECT_FALSE(fs::exists(data() / "skins/profile.json"));

  test_support::place_agent(data());
  ASSERT_TRUE(run_task(accounts::skin_download(*state, "Alex")));
  const std::string cleaned = *accounts::clean_png(png);
  EXPECT_EQ(read_file(data() / "skins/player.png"), cleaned);
  EXPECT_EQ(read_file(data() / "skins/profile.json"),
            R"({"model":"slim","source":"来自角色 Alex"})");
  EXPECT_EQ(json::compact(*accounts::skin_profile(*state)),
            json::compact(json::value{{"image", accounts::png_data_url(cleaned)},
                                      {"model", "slim"},
                                      {"source", "来自角色 Alex"}}));

  EXPECT_EQ(run_task(accounts::skin_model(*state, "Slim")).error(), accounts::kModelInvalid);
  ASSERT_TRUE(run_task(accounts::skin_model(*state, "default")));
  EXPECT_EQ(read_file(data() / "skins/profile.json"),
            R"({"model":"default","source":"来自角色 Alex"})");

  const fs::path out = dir / "out/skin.png";
  ASSERT_TRUE(run_task(accounts::skin_export(*state, out.string())));
  EXPECT_EQ(read_file(out), cleaned);

  ASSERT_TRUE(run_task(accounts::skin_reset(*state)));
  EXPECT_FALSE(fs::exists(data() / "skins/player.png"));
  EXPECT_EQ(json::compact(*accounts::skin_profile(*state)),
            R"({"image":null,"model":"default","source":"来自角色 Alex"})");
  EXPECT_EQ(run_task(accounts::skin_export(*state, out.string())).error(), accounts::kNoCustomSkin);
  ASSERT_TRUE(run_task(accounts::skin_reset(*state)));  // nothing to remove is no failure

  // An oversized current skin is no skin to export or show.
  write_file(data() / "skins/player.png", std::string(1'048'577, 'x'));
  EXPECT_EQ(run_task(accounts::skin_export(*state, out.string())).error(), accounts::kNoCustomSkin);
  EXPECT_TRUE(accounts::skin_profile(*state)->as_object()["image"].is_null());
}

TEST_F(AccountSkinsTest, ImportTakesOnlyAPlainFileAndStoresItCleaned) {
  test_support::place_agent(data());
  const std::string with_text =
      test_support::make_png({.ancillary = test_support::every_ancillary_kind()});
  write_file(dir / "in.png", with_text);
  fs::create_symlink(dir / "in.png", dir / "link.png");
  write_file(dir / "big.png", std::string(1'048'577, 'x'));
  for (const char* name : {"link.png", "big.png"})
    EXPECT_EQ(run_task(accounts::skin_import(*state, (dir / name).string())).error(),
              accounts::kImportNotPlain)
        << name;
  EXPECT_EQ(run_task(accounts::skin_import(*state, (dir / "none.png").string())).error(),
            "No such file or directory (os error 2)");
  write_file(dir / "bad.png", "not a png");
  EXPECT_EQ(run_task(accounts::skin_import(*state, (dir / "bad.png").string())).error(),
            accounts::kSkinNotPng);
  EXPECT_FALSE(fs::exists(data() / "skins/player.png"));

  ASSERT_TRUE(run_task(accounts::skin_import(*state, (dir / "in.png").string())));
  const std::string stored = read_file(data() / "skins/player.png");
  EXPECT_EQ(stored, *accounts::clean_png(with_text));
  EXPECT_TRUE(test_support::pngcheck(stored).first);
  EXPECT_EQ(read_file(data() / "skins/profile.json"),
            R"({"model":"default","source":"已上传到本机皮肤库"})");
}

}  // namespace

}  // namespace accounts
