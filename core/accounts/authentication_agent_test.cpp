#include "core/accounts/authentication_agent.h"

#include <gtest/gtest.h>

#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace accounts {

namespace fs = std::filesystem;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::read_file;
using test_support::TestEndpoints;
using test_support::write_file;

namespace {

constexpr const char* kRelease = "authlib-injector.yushi.moe";

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = *state::AppState::create(dir / "data");
    publish("https://authlib-injector.yushi.moe/artifact/53/authlib-injector-1.2.5.jar",
            base::sha256_hex(release));
    fake.route(kRelease, "/artifact/53/authlib-injector-1.2.5.jar", FakeRoute{.body = release});
  }
  void publish(const std::string& url, const std::string& sha256) {
    fake.route(kRelease, "/artifact/latest.json",
               FakeRoute{.body = json::compact(json::value{{"download_url", url},
                                                           {"checksums", {{"sha256", sha256}}}})});
  }
  Result<fs::path> injector(bool may_download) {
    return test_support::run_task(accounts::injector(*state, may_download));
  }
  fs::path jar() const { return dir / "data/agents/authlib-injector.jar"; }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  const std::string release = "the agent's bytes";
  HttpsFake fake{{kRelease}};
  TestEndpoints endpoints{fake};
};

TEST_F(AgentTest, AVerifiedCopyIsUsedWithoutTheNetwork) {
  write_file(jar(), "local");
  write_file(dir / "data/agents/authlib-injector.sha256", base::sha256_hex("local") + "\n");
  for (bool may_download : {true, false}) EXPECT_EQ(injector(may_download), jar());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AgentTest, AMissingOrChangedCopyIsFetchedOnlyWhenAllowed) {
  EXPECT_EQ(injector(false).error(), accounts::kAgentNotReady);
  EXPECT_TRUE(fake.requests().empty());

  ASSERT_EQ(injector(true), jar());
  EXPECT_EQ(read_file(jar()), release);
  EXPECT_EQ(read_file(dir / "data/agents/authlib-injector.sha256"), base::sha256_hex(release));

  write_file(jar(), "the agent's bytez");  // one byte changed
  EXPECT_EQ(injector(false).error(), accounts::kAgentNotReady);
  ASSERT_EQ(injector(true), jar());
  EXPECT_EQ(read_file(jar()), release);
}

TEST_F(AgentTest, OnlyTheOfficialReleaseWithItsChecksumIsAccepted) {
  struct Case {
    std::string url, sha256;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"https://authlib-injector.yushi.moe/other/agent.jar", base::sha256_hex(release),
       accounts::kAgentNotOfficial},
      {"https://authlib-injector.yushi.moe/artifact/agent.zip", base::sha256_hex(release),
       accounts::kAgentNotOfficial},
      {"https://evil.example.test/artifact/agent.jar", base::sha256_hex(release),
       accounts::kAgentNotOfficial},
      {"http://authlib-injector.yushi.moe/artifact/53/authlib-injector-1.2.5.jar",
       base::sha256_hex(release), accounts::kSkinSourceUntrusted},
      {"https://authlib-injector.yushi.moe/artifact/53/authlib-injector-1.2.5.jar",
       std::string(64, '0'), accounts::kAgentChecksumMismatch},
  };
  for (const auto& c : cases) {
    publish(c.url, c.sha256);
    EXPECT_EQ(injector(true).error(), c.error) << c.url;
  }
  EXPECT_FALSE(fs::exists(jar()));
  fake.route(kRelease, "/artifact/latest.json", FakeRoute{.body = std::string(100'001, ' ')});
  EXPECT_EQ(injector(true).error(), accounts::kSkinReplyTooLarge);
  fake.route(kRelease, "/artifact/latest.json", FakeRoute{.body = "{"});
  EXPECT_EQ(injector(true).error(), accounts::kAgentMetadataInvalid);
}

TEST_F(AgentTest, ADownloadMustAlsoBeOneOfTheTrustedReleases) {
  endpoints.trust_agents({std::string(64, 'a')});
  EXPECT_EQ(injector(true).error(), accounts::kAgentNotPinned);
  EXPECT_FALSE(fs::exists(jar()));
  EXPECT_FALSE(fs::exists(dir / "data/agents/authlib-injector.sha256"));

  endpoints.trust_agents({std::string(64, 'a'), base::sha256_hex(release)});
  ASSERT_EQ(injector(true), jar());
  EXPECT_EQ(read_file(jar()), release);

  // The copy on disk is checked against its own checksum file only.
  write_file(jar(), "local");
  write_file(dir / "data/agents/authlib-injector.sha256", base::sha256_hex("local"));
  fake.clear_log();
  EXPECT_EQ(injector(false), jar());
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace

}  // namespace accounts
