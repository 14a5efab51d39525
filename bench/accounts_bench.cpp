// Player accounts at speed: adding offline accounts over the protocol of the
// built core up to the 50-account limit (each add written and flushed), an
// external-server sign-in against a loopback Yggdrasil-style server beside
// the curl tool making the same two requests in the same run, the Microsoft
// refresh chain of five requests, and the memory an oversized reply costs.
//
// Targets: median add under 5 ms; external sign-in under 40 ms; Microsoft
// chain under 60 ms; a 64 MiB reply refused without holding more than about
// the 1 MiB cap. Run under tests/support/keyring-session.

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "core/accounts/external_accounts.h"
#include "core/accounts/microsoft_signin.h"
#include "core/accounts/player_accounts.h"
#include "core/base/json.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/microsoft_chain_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/yggdrasil_fake.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// How many rounds of something measured `rounds` times; once in the quick mode.
int rounds_of(int rounds) {
  return bench::smoke() ? 1 : rounds;
}

bool report(const char* what, double value, const char* unit, double limit) {
  const bool ok = bench::smoke() || value < limit;  // the quick mode claims no times
  std::printf("%-44s %8.2f %s (target < %.0f %s) %s\n", what, value, unit, limit, unit,
              ok ? "ok" : "MISSED");
  return ok;
}

// Median milliseconds of one add, over 50 adds to an empty list, 5 rounds.
double offline_adds() {
  std::vector<double> samples;
  for (int round = 0; round < rounds_of(5); ++round) {
    test_support::TempDir home;
    const fs::path data = home / "data";
    (void)(*state::AppState::create(data))->update_db_blocking([](state::Database& db) {
      db.accounts.clear();
      db.active_account_id.reset();
    });
    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = home.path();
    test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
    (void)core.read_line();
    for (int i = 0; i < rounds_of(50); ++i) {
      const json::value request = {{"id", i},
                                   {"command", "add_offline_account"},
                                   {"arguments", {{"name", "Player" + std::to_string(i)}}}};
      const auto start = Clock::now();
      core.send(json::compact(request));
      auto frame = core.read_frame();
      samples.push_back(ms_since(start));
      if (!frame || !json::member(*frame, "result")) {
        std::fprintf(stderr, "add failed: %s\n", frame ? json::compact(*frame).c_str() : "none");
        return -1;
      }
    }
  }
  return bench::median(samples);
}

// The metadata GET and the authenticate POST of a sign-in, by the curl tool.
double curl_sign_in(const test_support::HttpsFake& fake, const std::string& api) {
  const std::string connect_to = "::127.0.0.1:" + std::to_string(fake.port());
  const std::string body =
      R"({"agent":{"name":"Minecraft","version":1},"username":"alex@example.test",)"
      R"("password":"pw","clientToken":"0123456789abcdef0123456789abcdef","requestUser":true})";
  std::vector<std::string> args = {"curl",
                                   "-sS",
                                   "--fail",
                                   "--connect-to",
                                   connect_to,
                                   "--cacert",
                                   test_support::test_ca_file().string(),
                                   "-o",
                                   "/dev/null",
                                   api,
                                   "--next",
                                   "--connect-to",
                                   connect_to,
                                   "--cacert",
                                   test_support::test_ca_file().string(),
                                   "-o",
                                   "/dev/null",
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data",
                                   body,
                                   api + "authserver/authenticate"};
  const auto start = Clock::now();
  const bool ok = bench::run_tool(args);
  const double ms = ms_since(start);
  return ok ? ms : -1;
}

// Runs `task` and measures it from inside the event loop: the private loop
// of run_task stays up for the transfer engine's last tick after the work
// is done, which the core's own long-lived loop never waits for.
template <class T>
std::pair<T, double> timed(boost::asio::awaitable<T> task) {
  auto measure =
      [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::pair<T, double>> {
    const auto start = Clock::now();
    T value = co_await std::move(inner);
    co_return std::pair<T, double>(std::move(value), ms_since(start));
  };
  return test_support::run_task(measure(std::move(task)));
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_smoke_flag(argc, argv);
  bool all = true;
  const double add = offline_adds();
  all &= add >= 0 && report("add_offline_account over the protocol", add, "ms", 5);

  constexpr const char* kSite = "skins.example.test";
  test_support::HttpsFake fake{{kSite, "www.baidu.com", "www.google.com",
                                "login.microsoftonline.com", "user.auth.xboxlive.com",
                                "xsts.auth.xboxlive.com", "api.minecraftservices.com"}};
  test_support::YggdrasilFake site{fake, kSite};
  site.add_user({"alex@example.test", "pw", {{"0123456789abcdef0123456789abcdef", "Alex"}}, {}});
  test_support::MicrosoftChainFake chain{fake};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir dir;
  auto state = *state::AppState::create(dir / "data");

  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds_of(20); ++round) {
    auto [login, ms] = timed(accounts::external_account_login(
        *state, site.api_location(), "alex@example.test", "pw", std::nullopt));
    ours.push_back(ms);
    if (!login) {
      std::fprintf(stderr, "sign-in failed: %s\n", login.error().c_str());
      return 1;
    }
    (void)accounts::cancel_external_login(std::string(*json::text_member(*login, "login_id")));
    if (!bench::smoke()) theirs.push_back(curl_sign_in(fake, site.api_location()));
  }
  const double login_ms = bench::median(ours), curl_ms = bench::median(theirs);
  all &= report("external sign-in (probe, discovery, authenticate)", login_ms, "ms", 40);
  std::printf("%-44s %8.2f ms (ours / curl %.2f)\n", "curl tool, metadata and authenticate",
              curl_ms, login_ms / curl_ms);

  (void)state->update_db_blocking([](state::Database& db) {
    db.settings.microsoft_client_id = "00000000-0000-4000-8000-000000000001";
  });
  std::vector<double> chains;
  for (int round = 0; round < rounds_of(20); ++round) {
    (void)state::set_secret("microsoft-session",
                            R"({"access_token":"a","expires_at":0,"refresh_token":"r"})");
    auto [token, ms] = timed(accounts::account::valid_game_token(*state));
    chains.push_back(ms);
    if (!token) {
      std::fprintf(stderr, "refresh failed: %s\n", token.error().c_str());
      return 1;
    }
  }
  (void)state::delete_secret("microsoft-session");
  all &= report("Microsoft refresh chain (five requests)", bench::median(chains), "ms", 60);

  // A 64 MiB answer: read only up to the cap, then refused.
  test_support::FakeRoute huge;
  huge.body = std::string(64 << 20, ' ');
  huge.content_type = "application/json";
  fake.route(kSite, "/huge/authserver/validate", std::move(huge));
  const long before = max_rss_kib();
  auto client = accounts::auth_client(false);
  auto refused = test_support::run_task(accounts::request(
      *client, "https://" + std::string(kSite) + "/huge/", "validate", json::object()));
  const double grown = static_cast<double>(max_rss_kib() - before) / 1024.0;
  std::printf("%-44s %s\n", "64 MiB reply", refused ? "ACCEPTED" : refused.error().c_str());
  all &= !refused && report("peak memory growth while refusing it", grown, "MiB", 4);
  return all ? 0 : 1;
}
