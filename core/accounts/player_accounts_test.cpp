/*
 * Checks the address and UUID rules directly, and the requests and discovery against a fake HTTPS
 * server with two host names. The fixture holds a temporary data folder and the fake's routes;
 * each test sets a route, runs the coroutine to its end and compares the value or the error text.
 * The rename test works on a real AppState in its own folder.
 */
#include "core/accounts/player_accounts.h"

#include <gtest/gtest.h>

#include "core/state/app_state.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace accounts {

namespace fs = std::filesystem;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::TestEndpoints;

namespace {

constexpr const char* kSite = "skins.example.test";
constexpr const char* kOther = "api.example.test";
// In a raw string the \n stays a JSON escape, which the parser turns into a line break. The body
// "AA" is enough, since discover looks no further than the label.
const std::string kMetadata =
    R"({"signaturePublickey":"-----BEGIN PUBLIC KEY-----\nAA\n-----END PUBLIC KEY-----"})";

// Covers the added scheme, the trimming and the final slash, then one refusal for each rule.
TEST(PlayerAccounts, ServerAddressesBecomeHttpsApiLocations) {
  const std::string not_plain(accounts::kServerAddressNotPlain);
  struct Case {
    std::string address;
    Result<std::string> location;
  };
  const std::vector<Case> cases = {
      {"skins.example.test", "https://skins.example.test/"},
      {"  https://skins.example.test/api/yggdrasil  ", "https://skins.example.test/api/yggdrasil/"},
      {"https://skins.example.test/api/", "https://skins.example.test/api/"},
      {"http://skins.example.test/", fail(not_plain)},
      {"https://user@skins.example.test/", fail(not_plain)},
      {"https://skins.example.test/?q=1", fail(not_plain)},
      {"https://skins.example.test/#top", fail(not_plain)},
      {"https://skins.example.test/" + std::string(2048, 'a'), fail(not_plain)},
      {"https://", fail(std::string(accounts::kServerAddressInvalid))},
  };
  for (const auto& c : cases) EXPECT_EQ(accounts::server_url(c.address), c.location) << c.address;
}

// All four spellings must end as the same digits. The first mixes letter cases to show that they
// are lowered.
TEST(PlayerAccounts, ProfileIdsAreReadInTheUsualUuidForms) {
  for (std::string text :
       {"0123456789abcdef0123456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef",
        "{01234567-89ab-cdef-0123-456789abcdef}", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"})
    EXPECT_EQ(accounts::profile_id(json::value{{"id", text}}), "0123456789abcdef0123456789abcdef")
        << text;
  EXPECT_EQ(accounts::profile_id(json::value{{"id", "0123-not-a-uuid"}}).error(),
            accounts::kProfileIdInvalid);
  EXPECT_EQ(accounts::profile_id(json::value{{"name", "x"}}).error(), accounts::kProfileIdMissing);
  // JSON null has no members, so it reads as a profile without an id and not as one with a bad id.
  EXPECT_EQ(accounts::profile_id(nullptr).error(), accounts::kProfileIdMissing);
}

// The endpoints are built from the fake, so they are declared after it and destroyed before it.
class ExternalServerTest : public ::testing::Test {
 protected:
  // Uses a client without redirects, so that a 3xx reply reaches the status checks in request.
  Result<json::value> ask(std::string endpoint) {
    return test_support::run_task(accounts::request(*accounts::auth_client(false),
                                                    "https://skins.example.test/api/", endpoint,
                                                    json::value{{"a", 1}}));
  }
  test_support::TempDir dir;
  HttpsFake fake{{kSite, kOther}};
  TestEndpoints endpoints{fake};
};

TEST_F(ExternalServerTest, RequestsAnswerByStatus) {
  struct Case {
    FakeRoute route;
    Result<json::value> answer;
  };
  // The last two cases sit on either side of kMaxReplyBytes: 1,048,574 letters and two quotes make
  // exactly 1,048,576 bytes and are accepted, and one letter more is too large.
  const std::vector<Case> cases = {
      {FakeRoute{.status = 204}, json::object{}},
      {FakeRoute{.status = 200, .body = R"({"ok":true})"}, json::value{{"ok", true}}},
      {FakeRoute{.status = 200, .body = "<html>"}, fail(std::string(accounts::kReplyNotJson))},
      {FakeRoute{.status = 401}, fail(std::string(accounts::kCredentialsRejected))},
      {FakeRoute{.status = 403}, fail(std::string(accounts::kCredentialsRejected))},
      {FakeRoute{.status = 429}, fail(std::string(accounts::kTooManyAttempts))},
      {FakeRoute{.redirect_to = "https://api.example.test/x"},
       fail(std::string(accounts::kRedirected))},
      {FakeRoute{.status = 200, .body = "\"" + std::string(1'048'574, 'a') + "\""},
       json::value(std::string(1'048'574, 'a'))},
      {FakeRoute{.status = 200, .body = "\"" + std::string(1'048'575, 'a') + "\""},
       fail(std::string(accounts::kReplyTooLarge))},
  };
  for (const auto& c : cases) {
    // Each round sets the route for the same path anew, so a case sees its own reply.
    fake.route(kSite, "/api/authserver/validate", c.route);
    EXPECT_EQ(ask("validate"), c.answer) << c.route.status << " " << c.route.body.size();
  }
  EXPECT_EQ(fake.count(kOther, ""), 0u);  // a redirect is never followed by a POST
  // Every case sends the same body, so the last logged request stands for them all.
  auto log = fake.requests();
  EXPECT_EQ(log.back().method, "POST");
  EXPECT_EQ(log.back().body, R"({"a":1})");
  EXPECT_EQ(log.back().content_type, "application/json");
}

// The first host answers with a pointer to the second, whose metadata must be returned and also
// stored under the final location, slash included.
TEST_F(ExternalServerTest, DiscoveryFollowsTheApiLocationHeaderAndCachesTheMetadata) {
  fake.route(kSite, "/",
             FakeRoute{.headers = {{"X-Authlib-Injector-API-Location",
                                    "https://api.example.test/yggdrasil"}}});
  fake.route(kOther, "/yggdrasil/",
             FakeRoute{.body = kMetadata, .content_type = "application/json"});
  auto found = test_support::run_task(accounts::discover(dir.path(), "skins.example.test"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->first, "https://api.example.test/yggdrasil/");
  EXPECT_EQ(found->second, test_support::parse_json(kMetadata));
  EXPECT_EQ(test_support::read_file(accounts::metadata_path(dir.path(), found->first)),
            json::compact(test_support::parse_json(kMetadata)));

  // Without the header the site is its own API location, so its body is judged as metadata and
  // fails for lack of the key label.
  fake.route(kSite, "/", FakeRoute{.body = R"({"signaturePublickey":"no key here"})"});
  EXPECT_EQ(test_support::run_task(accounts::discover(dir.path(), "skins.example.test")).error(),
            accounts::kNotYggdrasil);
  // The control byte fails the header check before the value is resolved. It is written in octal
  // because that escape ends after three digits, whereas a hexadecimal one would swallow the
  // letters of "bad" too.
  fake.route(kSite, "/", FakeRoute{.headers = {{"X-Authlib-Injector-API-Location", "\001bad"}}});
  EXPECT_EQ(test_support::run_task(accounts::discover(dir.path(), "skins.example.test")).error(),
            accounts::kLocationInvalid);
}

TEST(PlayerAccounts, RenamingAnAccountKeepsTheActiveMirrorInStep) {
  test_support::TempDir dir;
  auto state = *state::AppState::create(dir.path());
  // The id is copied out and the lock ends with this statement, before the updates below need the
  // database.
  std::string active_id = *state->database.lock().value()->active_account_id;
  ASSERT_TRUE(test_support::run_task(accounts::set_account_name(*state, active_id, "Renamed")));
  // An id that matches nothing still succeeds, and the checks below show that the active name is
  // untouched.
  ASSERT_TRUE(test_support::run_task(accounts::set_account_name(*state, "absent", "Nobody")));
  auto db = state->database.lock();
  EXPECT_EQ((*db)->settings.player_name, "Renamed");
  EXPECT_EQ(accounts::active(**db)->name, "Renamed");
  (*db)->active_account_id = "gone";
  // An active id that no account carries is the same as having none.
  EXPECT_EQ(accounts::active(**db).error(), accounts::kNoActiveAccount);
}

}  // namespace

}  // namespace accounts
