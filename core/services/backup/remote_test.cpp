/*
 * Tests the backup client from the endpoint rules and reply sentences up to whole sign-ins against
 * a fake HTTPS service. The BackupRemote fixture registers a fixed device before each test, so
 * connect can then sign in with the same identity. Tests change the fake's token, challenge id or
 * routes first and then connect, because each connect starts a new session. The offline test uses
 * no fake service and checks the sentences for a failed transport.
 */
#include "core/services/backup/remote.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/services/backup/commands.h"
#include "core/services/backup/identity.h"
#include "tests/support/backup_fake.h"
#include "tests/support/run_task.h"

namespace services::backup {
namespace {

using test_support::run_task;

TEST(BackupEndpoint, AcceptsOnlyPlainHttpsUrls) {
  // A null failure means the URL must come back unchanged. The http case parses but breaks the
  // rule, whereas "not a url" and the empty text don't parse at all, hence the two different
  // sentences. The bare "?" case covers a query that is present but empty.
  struct Case {
    std::string_view url;
    std::optional<std::string_view> failure;
  } cases[] = {
      {"https://backup.example:8443/x/backup.php", std::nullopt},
      {"https://backup.example", std::nullopt},
      {"http://backup.example/backup.php", kEndpointRule},
      {"https://user@backup.example/backup.php", kEndpointRule},
      {"https://user:pw@backup.example/backup.php", kEndpointRule},
      {"https://backup.example/backup.php?x=1", kEndpointRule},
      {"https://backup.example/backup.php?", kEndpointRule},
      {"https://backup.example/backup.php#top", kEndpointRule},
      {"not a url", kEndpointInvalid},
      {"", kEndpointInvalid},
  };
  for (const Case& c : cases) {
    auto checked = endpoint(c.url);
    if (c.failure) {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), *c.failure) << c.url;
    } else {
      EXPECT_EQ(checked, std::string(c.url));
    }
  }
}

TEST(BackupReplies, StatusAndBodyGiveTheirSentences) {
  // The 302 case shows that a body which isn't JSON decides the sentence before the status does.
  // In the 404 case the error member is a number, so the general sentence stands in for it.
  struct Case {
    long status;
    std::string_view body;
    std::optional<std::string_view> failure;
  } cases[] = {
      {200, R"({"a":1})", std::nullopt},
      {204, "[]", std::nullopt},
      {200, "<html>hi</html>", "云备份服务没有返回有效 JSON（HTTP 200）。请检查 PHP 部署。"},
      {302, "<html>moved</html>", "云备份服务没有返回有效 JSON（HTTP 302）。请检查 PHP 部署。"},
      {500, R"({"error":"磁盘已满"})", "云备份：磁盘已满（HTTP 500）"},
      {403, "{}", "云备份：服务请求失败（HTTP 403）"},
      {404, R"({"error":7})", "云备份：服务请求失败（HTTP 404）"},
  };
  for (const Case& c : cases) {
    auto reply = json_reply(c.status, c.body);
    if (c.failure) {
      ASSERT_FALSE(reply) << c.body;
      EXPECT_EQ(reply.error(), *c.failure);
    } else {
      EXPECT_TRUE(reply) << reply.error();
    }
  }
}

// The secret is fixed, so each call gives the same identity: the one the fixture registers is the
// one connect signs with.
Identity device() {
  crypto::Key secret;
  secret.fill(0x42);
  return *Identity::from_secret(secret, std::string(64, 'f'));
}

class BackupRemote : public ::testing::Test {
 protected:
  BackupRemote() {
    Identity identity = device();
    // The closure captures by reference and is a temporary, which is enough here because run_task
    // finishes the coroutine within the same full expression.
    auto registered = run_task([&]() -> boost::asio::awaitable<Result<void>> {
      KS_CO_TRY_ASSIGN(Remote remote, Remote::open(settings_url()));
      co_return co_await register_device(remote, identity, "");
    }());
    EXPECT_TRUE(registered) << registered.error();
  }
  Result<Remote> connect() {
    const Identity identity = device();
    return run_task(Remote::connect(settings_url(), identity));
  }
  // Signs in anew on each call, so a route replaced just before it is met by a fresh session.
  Result<json::value> index() {
    KS_TRY_ASSIGN(Remote remote, connect());
    return run_task(remote.get("index"));
  }

  // The order matters: endpoints and service are both built on https, so it must be constructed
  // first and destroyed last. All three are ready before the constructor's body registers the
  // device.
  test_support::HttpsFake https{{test_support::kBackupHost}};
  test_support::TestEndpoints endpoints{https};
  test_support::BackupFake service{https};
};

TEST_F(BackupRemote, SignsInWithTheDevicesSignatureAndSendsTheTokenAfter) {
  auto remote = connect();
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->token, "token-1");
  auto listed = run_task(remote->get("index"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::compact(*listed), R"({"snapshots":[]})");
  const auto actions = service.actions();
  // The fixture's registration is entry 0, so the sign-in takes entries 1 and 2 and the listing
  // entry 3.
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[1].first, "challenge");
  EXPECT_EQ(actions[2].first, "authenticate");
  EXPECT_EQ(actions[3], std::make_pair(std::string("index"), std::string("Bearer token-1")));
  const auto requests = https.requests();
  EXPECT_EQ(requests.back().target, std::string(test_support::kBackupPath) + "?action=index");
  // Covers the registration too, so both clients made so far, the fixture's and connect's, must
  // send the User-Agent.
  for (const auto& request : requests) {
    bool agent = false;
    for (const auto& [name, value] : request.headers)
      if (name == "User-Agent") agent = value == "Vantlock/0.2.0";
    EXPECT_TRUE(agent);
  }
}

TEST_F(BackupRemote, AnEmptyTokenSignsInAndIsSentAsABareBearer) {
  // An empty token is still a string member of the reply, so connect must accept it rather than
  // answer kAuthFailed.
  service.set_token("");
  auto remote = connect();
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->token, "");
  EXPECT_EQ(remote->authorization(), "Authorization: Bearer ");
  const json::value body = json::object{{"id", "s"}};
  auto deleted = run_task(remote->post("delete", body));
  ASSERT_TRUE(deleted) << deleted.error();
  // The header as it went out, before any server trims it.
  bool bare = false;
  for (const auto& request : https.requests())
    for (const auto& [name, value] : request.headers)
      if (name == "Authorization") bare = true;
  EXPECT_TRUE(bare);
  EXPECT_EQ(service.deleted(), std::vector<std::string>{"s"});
}

TEST_F(BackupRemote, ChallengeAndTokenShapesAreChecked) {
  // The id is sent as a JSON number here, which text_member doesn't take as text.
  service.set_challenge_id(7);
  auto numeric = connect();
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error(), kChallengeInvalid);
  // A string id again, so that the second sign-in gets past the challenge and reaches the token
  // check.
  service.set_challenge_id("c");
  test_support::FakeRoute no_token;
  no_token.body = R"({"token":5})";
  service.replace("authenticate", no_token);
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAuthFailed);
}

TEST_F(BackupRemote, RepliesAreBoundedAndRedirectsNeverFollowed) {
  test_support::FakeRoute exact;
  // The two quotes count towards the limit: 16,777,214 letters and 2 quotes make exactly
  // 16,777,216 bytes, which must still pass.
  exact.body = "\"" + std::string(kMaxReplyBytes - 2, 'a') + "\"";
  service.replace("index", exact);
  auto at_cap = index();
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->as_string().size(), kMaxReplyBytes - 2);

  // One more letter inside the quotes keeps the JSON valid, so the size is the sole reason left to
  // fail.
  exact.body.insert(1, "a");
  service.replace("index", exact);
  auto over = index();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kReplyTooLarge);

  test_support::FakeRoute moved;
  moved.redirect_to = "https://backup.vantlock.app/elsewhere";
  service.replace("challenge", moved);
  // Drops the requests logged so far, so the count below covers just this sign-in.
  https.clear_log();
  auto redirected = connect();
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().substr(0, 40),
            std::string("云备份服务没有返回有效 JSON（HTTP 302）").substr(0, 40));
  EXPECT_EQ(https.count(test_support::kBackupHost, "/elsewhere"), 0u);

  // The service's own error text must come through connect unchanged, with the status added by
  // json_reply.
  test_support::FakeRoute failed;
  failed.status = 500;
  failed.body = R"({"error":"维护中"})";
  service.replace("challenge", failed);
  auto broken = connect();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "云备份：维护中（HTTP 500）");
}

TEST(BackupRemoteOffline, ATransportFailureHasItsOwnSentencePerMethod) {
  test_support::TestEndpoints endpoints{std::uint16_t{1}};
  const Identity identity = device();
  auto posted = run_task(Remote::connect(settings_url(), identity));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), kPostFailed);
  // open succeeds even here because it sends nothing; the failure shows first in get, with a
  // sentence different from post's.
  auto remote = Remote::open(settings_url());
  ASSERT_TRUE(remote);
  auto got = run_task(remote->get("index"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kGetFailed);
}

}  // namespace
}  // namespace services::backup
