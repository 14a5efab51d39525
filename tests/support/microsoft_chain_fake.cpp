/*
 * Serves canned answers for a whole sign-in chain on one HttpsFake. Most endpoints are fixed
 * routes whose body is built when they are registered; the token endpoint is a handler that reads
 * the current flags on each request. A setter that changes a fixed body must therefore register
 * its route again, while approval, slow-down and the refresh-token flag take effect at the next
 * token request. One mutex guards the state that the handler shares with the test's calls.
 */
#include "tests/support/microsoft_chain_fake.h"

#include "core/base/json.h"
#include "tests/support/fake_game_service.h"

namespace test_support {
namespace {

constexpr const char* kLogin = "login.microsoftonline.com";
constexpr const char* kBase = "/consumers/oauth2/v2.0";
constexpr const char* kXbox = "user.auth.xboxlive.com";
constexpr const char* kXsts = "xsts.auth.xboxlive.com";
constexpr const char* kGame = "api.minecraftservices.com";

FakeRoute json_answer(int status, const json::value& body) {
  FakeRoute route;
  route.status = status;
  route.body = json::compact(body);
  route.content_type = "application/json";
  return route;
}

}  // namespace

std::vector<std::string> MicrosoftChainFake::hosts() {
  return {kLogin, kXbox, kXsts, kGame, "www.baidu.com", "www.google.com"};
}

MicrosoftChainFake::MicrosoftChainFake(HttpsFake& fake) : fake_(fake) {
  serve_online(fake_);
  serve_device_code();
  // The handler captures this object, which must outlive any request to the token endpoint.
  fake_.respond(kLogin, std::string(kBase) + "/token", [this](const LoggedRequest& request) {
    std::lock_guard lock(mutex_);
    // Refresh grants are told apart by the raw form body and skip both the poll count and the
    // approval check.
    const bool refresh = request.body.find("grant_type=refresh_token") != std::string::npos;
    if (!refresh) {
      // Counted before the approval check, so two pending answers followed by a success make three
      // polls.
      ++polls_;
      if (!approved_)
        return json_answer(400, {{"error", slow_ ? "slow_down" : "authorization_pending"}});
    }
    json::value reply = {{"access_token", "ms-token"}, {"token_type", "Bearer"}};
    // This applies to refresh grants as well as to approved polls.
    if (refresh_token_) reply.as_object()["refresh_token"] = "ms-refresh";
    return json_answer(200, reply);
  });
  fake_.route(kXbox, "/user/authenticate",
              json_answer(200, {{"Token", "xbl-token"},
                                {"DisplayClaims", {{"xui", {{{"uhs", "user-hash"}}}}}}}));
  fake_.route(kXsts, "/xsts/authorize",
              json_answer(200, {{"Token", "xsts-token"},
                                {"DisplayClaims", {{"xui", {{{"uhs", "user-hash"}}}}}}}));
  fake_.route(kGame, "/authentication/login_with_xbox",
              json_answer(200, {{"access_token", "game-token"}, {"expires_in", 86400}}));
  serve_profile();
}

// No method takes approval back, and once given it outranks slow_down.
void MicrosoftChainFake::approve() {
  std::lock_guard lock(mutex_);
  approved_ = true;
}

void MicrosoftChainFake::slow_down(bool on) {
  std::lock_guard lock(mutex_);
  slow_ = on;
}

void MicrosoftChainFake::device_code(std::optional<int> interval, int expires_in) {
  {
    // The inner block releases the mutex before serve_device_code locks it again; std::mutex is
    // not recursive, so holding it across the call would deadlock.
    std::lock_guard lock(mutex_);
    interval_ = interval;
    expires_in_ = expires_in;
  }
  serve_device_code();
}

void MicrosoftChainFake::without_refresh_token() {
  std::lock_guard lock(mutex_);
  refresh_token_ = false;
}

void MicrosoftChainFake::without_game() {
  {
    std::lock_guard lock(mutex_);
    owns_game_ = false;
  }
  serve_profile();
}

void MicrosoftChainFake::profile(std::string id, std::string name) {
  {
    std::lock_guard lock(mutex_);
    profile_id_ = std::move(id);
    profile_name_ = std::move(name);
    // Setting a profile also undoes an earlier without_game().
    owns_game_ = true;
  }
  serve_profile();
}

std::size_t MicrosoftChainFake::token_polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

void MicrosoftChainFake::serve_device_code() {
  std::lock_guard lock(mutex_);
  json::value reply = {{"device_code", "device-code-1"},
                       {"user_code", "ABCD-EFGH"},
                       {"verification_uri", "https://www.microsoft.com/link"},
                       {"expires_in", expires_in_},
                       {"message", "Enter the code"}};
  // An empty interval leaves the key out instead of sending null.
  if (interval_) reply.as_object()["interval"] = *interval_;
  fake_.route(kLogin, std::string(kBase) + "/devicecode", json_answer(200, reply));
}

void MicrosoftChainFake::serve_profile() {
  std::lock_guard lock(mutex_);
  if (owns_game_)
    fake_.route(
        kGame, "/minecraft/profile",
        json_answer(200, {{"id", profile_id_}, {"name", profile_name_}, {"skins", json::array()}}));
  else
    fake_.route(kGame, "/minecraft/profile",
                json_answer(404, {{"error", "NOT_FOUND"}, {"path", "/minecraft/profile"}}));
}

}  // namespace test_support
