// The 账号 page in a real window, with the real test-build core behind the
// host: offline accounts, the Microsoft device-code sign-in and an external
// server's sign-in, each against loopback fakes of the outside services.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/state/app_state.h"
#include "core/state/records.h"
#include "core/state/secrets.h"
#include "host/engine/store.h"
#include "host/window/page_service.h"
#include "platform/spawn.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/microsoft_chain_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/yggdrasil_fake.h"

namespace window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::capture_page;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;
using test_support::read_capture;
using test_support::save_capture;
using test_support::set_value;

std::string player(platform::web::Window& window) {
  return page_text(window, "#player");
}

// Waits for an exact match. Quoting the name as JSON makes it a valid JavaScript string literal
// whatever characters it holds.
bool player_is(platform::web::Window& window, const std::string& name,
               std::chrono::milliseconds patience = 30s) {
  return page_wait(
      window, "document.getElementById('player').textContent === " + json::quoted(name), patience);
}

// Clicks the account row showing `name`.
bool click_row(platform::web::Window& window, const std::string& name) {
  // An expression for the row, undefined until one matches, so the same text serves first as the
  // wait condition and then as the target of the click.
  std::string row =
      "[...document.querySelectorAll('#accounts-page .row')].find(r => "
      "r.querySelector('.name')?.textContent === " +
      json::quoted(name) + ")";
  // False means that the row never appeared or that the click script failed, so callers assert on
  // it.
  if (!page_wait(window, row)) return false;
  return page_eval(window, row + ".click(); return true;").has_value();
}

// Each test runs in the desktop host and in the legacy window.
class AccountsPage : public ::testing::TestWithParam<test_support::PageShell> {
 protected:
  void SetUp() override { fs::create_directories(data); }

  // Writes starting state through the core's own state class, and has to be called before run
  // opens the window. A failed ASSERT here leaves only this helper; the test itself goes on.
  void seed(const std::function<void(state::Database&)>& change) {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking(change));
  }

  // Opens the accounts page, hands the window to drive and closes it with its own button. An
  // ASSERT that fails inside drive returns from drive alone, so the window is still closed. The
  // result is the exit status, which the tests expect to be 0.
  int run(const std::function<void(platform::web::Window&)>& drive) {
    return test_support::run_pages_in(GetParam(), data, [&](platform::web::Window& window) {
      ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
      ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
      ASSERT_TRUE(page_wait(window, "document.getElementById('accounts-page')"));
      drive(window);
      ASSERT_TRUE(test_support::click_ending_page(window, "[data-window='close']"));
    });
  }

  // Raw file text, so tests can look for what must or must not have reached the disk.
  std::string state_text() { return test_support::read_file(data / "state.json"); }

  test_support::TempDir home;
  // Initialised from home, so it has to stay declared after it.
  fs::path data = home / "data";
};

// Adds two accounts, switches back to the first and deletes the second, then checks the page, the
// saved state and the captured picture for the same outcome.
TEST_P(AccountsPage, OfflineAccountsAreAddedChosenAndDeleted) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  // Gives one host an answer at "/"; the test of the offline message adds no route at all.
  fake.route("www.baidu.com", "/", test_support::FakeRoute{});
  // Built from the fake and declared before run, so the redirection lasts as long as the window
  // does.
  test_support::TestEndpoints endpoints{fake};
  fs::path capture = home / "offline.png";

  int status = run([&](platform::web::Window& window) {
    // A name the rule refuses: the sentence as it came, nothing added.
    ASSERT_TRUE(set_value(window, "[name='offline-name']", "ab"));
    // "ab" has two characters, one short of the minimum of 3.
    ASSERT_TRUE(click_on(window, "[data-action='add-offline']"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('#accounts-page .status.failed')"));
    // The host or the core answers, each with its own wording of the rule.
    EXPECT_TRUE(page_text(window, "#accounts-page .status").starts_with("玩家名须为 3–16 位"))
        << page_text(window, "#accounts-page .status");

    // The order matters: Cobalt is added last and becomes the player, so choosing Ferrum below is
    // a real change.
    for (const char* name : {"Ferrum", "Cobalt"}) {
      ASSERT_TRUE(set_value(window, "[name='offline-name']", name));
      ASSERT_TRUE(click_on(window, "[data-action='add-offline']"));
      // A new account becomes the one played with.
      EXPECT_TRUE(player_is(window, name)) << player(window);
    }
    ASSERT_TRUE(click_row(window, "Ferrum"));
    EXPECT_TRUE(player_is(window, "Ferrum")) << player(window);
    EXPECT_TRUE(page_wait(
        window, "document.querySelector('.row.selected .name')?.textContent === 'Ferrum'"));

    // Each row has its own delete button, so the right one is found by its label, which contains
    // the account name.
    ASSERT_TRUE(page_eval(window,
                          "[...document.querySelectorAll('#accounts-page [data-delete]')]"
                          ".find(b => b.getAttribute('aria-label') === '删除 Cobalt')"
                          ".click(); return true;"));
    // Waits for the name to vanish from the rows, since the page updates some time after the
    // click.
    EXPECT_TRUE(page_wait(window,
                          "![...document.querySelectorAll('#accounts-page .row .name')]"
                          ".some(n => n.textContent === 'Cobalt')"))
        << page_text(window, "#accounts-page");
    // Deleting an account that is not in use must leave the chosen player alone.
    EXPECT_TRUE(player_is(window, "Ferrum"));
    ASSERT_TRUE(save_capture(window, capture));
  });
  EXPECT_EQ(status, 0);
  // Read after the window has closed. The surrounding quotes make the search match a whole JSON
  // string, not part of a longer one.
  EXPECT_NE(state_text().find("\"Ferrum\""), std::string::npos);
  EXPECT_EQ(state_text().find("\"Cobalt\""), std::string::npos);
  // The capture is turned back into text, which shows that the name was really drawn and not just
  // present in the document.
  EXPECT_NE(read_capture(capture).find("Ferrum"), std::string::npos);
}

// Follows one sign-in from the displayed code through approval to signing out, and then checks
// that neither the saved state nor the secret store keeps anything of it.
TEST_P(AccountsPage, MicrosoftSignInShowsTheCodeAndFinishesOnceApproved) {
  (void)state::delete_secret("microsoft-session");
  // The active offline account is what signing out falls back to, so "Steve" is expected both at
  // the start and at the end.
  seed([](state::Database& db) {
    db.accounts = {{.id = "off", .kind = "offline", .name = "Steve", .uuid = ""}};
    db.active_account_id = "off";
    db.settings.microsoft_client_id = "00000000-0000-4000-8000-000000000001";
  });
  test_support::HttpsFake fake{test_support::MicrosoftChainFake::hosts()};
  test_support::MicrosoftChainFake chain{fake};
  test_support::TestEndpoints endpoints{fake};
  // The sign-in page goes to a recording opener, not a browser.
  const fs::path opened = home / "opened";
  const fs::path opener = home / "opener";
  // The script writes each argument it gets on a line of its own, so the recorded file shows both
  // the address and how many arguments were passed.
  test_support::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened.string() + "\n");
  // The opener is started as a program, so the file needs execute permission.
  fs::permissions(opener, fs::perms::owner_all);
  ::setenv("KESTROVE_TEST_OPENER", opener.c_str(), 1);
  fs::path capture = home / "microsoft.png";

  int status = run([&](platform::web::Window& window) {
    EXPECT_TRUE(player_is(window, "Steve"));
    ASSERT_TRUE(click_on(window, "[data-action='microsoft-login']"));
    // The code comes from the fake service, so seeing it proves that the page shows the server's
    // answer.
    ASSERT_TRUE(page_wait(window,
                          "document.querySelector('#microsoft-login "
                          "[data-field=user_code]')?.textContent === 'ABCD-EFGH'"))
        << page_text(window, "#microsoft-login");
    EXPECT_TRUE(page_wait(window, "document.querySelector('#microsoft-login').open"));
    ASSERT_TRUE(click_on(window, "[data-action='open-login-page']"));
    // The opener runs as a separate process, so its file turns up at an unknown moment; the loop
    // checks every 20 ms and gives up after 30 seconds.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(opened) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    // One line exactly: the opener was called with the address and nothing else.
    EXPECT_EQ(test_support::read_file(opened), "https://www.microsoft.com/link\n");
    // Taken before the approval, while the code is still on screen; the check after the run reads
    // it from this picture.
    ASSERT_TRUE(save_capture(window, capture));

    // Polls wait for the player; once approved the dialog closes on its own.
    chain.approve();
    // Allows 60 seconds instead of the usual 30, as the approval is noticed only at a later poll.
    EXPECT_TRUE(player_is(window, "Chained", 60s)) << page_text(window, "#microsoft-login");
    EXPECT_TRUE(page_wait(window, "!document.querySelector('#microsoft-login')"));
    // A lower bound only, because the number of polls depends on timing.
    EXPECT_GE(chain.token_polls(), 1u);

    ASSERT_TRUE(click_on(window, "[data-action='sign-out']"));
    EXPECT_TRUE(player_is(window, "Steve")) << player(window);
    // With the Microsoft account gone there is nothing left to sign out of, so the button goes
    // too.
    EXPECT_TRUE(page_wait(window, "!document.querySelector('[data-action=\"sign-out\"]')"));
  });
  ::unsetenv("KESTROVE_TEST_OPENER");
  EXPECT_EQ(status, 0);
  // Checked after the window has closed: the account must be gone from the state file and its
  // session from the secret store.
  EXPECT_EQ(state_text().find("legacy-microsoft"), std::string::npos);
  EXPECT_FALSE(state::secret_exists("microsoft-session"));
  EXPECT_NE(read_capture(capture).find("ABCD-EFGH"), std::string::npos);
}

// Offline, the Microsoft sign-in says that it needs the internet, with no
// code to enter and no sign-in page to open.
TEST_P(AccountsPage, OfflineTheMicrosoftSignInSaysItNeedsTheInternet) {
  // Seeds the same client id as the sign-in test above, so the two differ in the connection and
  // not in the settings.
  seed([](state::Database& db) {
    db.settings.microsoft_client_id = "00000000-0000-4000-8000-000000000001";
  });
  // The services' hosts, none answering the connectivity check.
  test_support::HttpsFake fake{test_support::MicrosoftChainFake::hosts()};
  test_support::TestEndpoints endpoints{fake};
  // Under the working directory and not the temporary home, so the pictures remain after the test.
  const fs::path captures = fs::current_path() / "page-captures";
  fs::create_directories(captures);

  int status = run([&](platform::web::Window& window) {
    // Waits for the offline notice first, so that the click comes after the page knows there is no
    // connection.
    ASSERT_TRUE(page_wait(window, "!document.getElementById('offline').hidden", 30s));
    ASSERT_TRUE(click_on(window, "[data-action='microsoft-login']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#microsoft-login .status.failed')"))
        << page_text(window, "#microsoft-login");
    EXPECT_EQ(page_text(window, "#microsoft-login .status"),
              "登录 Microsoft 账号需要联网。连接网络后再登录。");
    // One script reads three facts, and the expected [true, true, ""] means that the steps are
    // hidden, the button for the sign-in page is hidden and no code is filled in.
    EXPECT_EQ(page_eval(window,
                        "const d = document.querySelector('#microsoft-login');"
                        "return [d.querySelector('[data-sign-in-steps]').hidden,"
                        " d.querySelector('[data-action=open-login-page]').hidden,"
                        " d.querySelector('[data-field=user_code]').textContent];"),
              json::value(json::array{true, true, ""}));
    // innerText leaves out text that is not rendered, so this shows that the prompt is invisible
    // even though its element is still in the dialog.
    EXPECT_EQ(page_eval(window,
                        "return document.querySelector('#microsoft-login').innerText"
                        ".includes('输入下面的代码');"),
              json::value(false));
    EXPECT_TRUE(save_capture(window, captures / "microsoft-offline-zh.png"));
    // Closed by script, so the dialog is out of the way when the language is changed.
    ASSERT_TRUE(
        page_eval(window, "document.querySelector('#microsoft-login').close(); return true;"));

    // The same in English and Russian, the last in the dark theme.
    const std::vector<std::tuple<std::string, std::string, std::string>> languages = {
        {"en", "Settings", "Signing in with Microsoft needs the internet. Connect, then sign in."},
        {"ru", "Настройки",
         "Для входа через Microsoft нужен интернет. Подключитесь и войдите снова."}};
    // Each round saves the language, returns to the accounts page and opens the dialog afresh, so
    // the sentence is produced in the new language.
    for (const auto& [language, tab, sentence] : languages) {
      ASSERT_TRUE(test_support::save_language(window, language, tab))
          << page_text(window, "#settings-form");
      // The theme is changed only in the last round, which keeps the English picture in the
      // earlier theme.
      if (language == "ru") {
        ASSERT_TRUE(test_support::choose_dark_theme(window));
      }
      ASSERT_TRUE(click_on(window, "[data-page='accounts']"));
      ASSERT_TRUE(click_on(window, "[data-action='microsoft-login']"));
      ASSERT_TRUE(page_wait(window, "document.querySelector('#microsoft-login .status.failed')"));
      EXPECT_EQ(page_text(window, "#microsoft-login .status"), sentence);
      EXPECT_TRUE(save_capture(window, captures / ("microsoft-offline-" + language + ".png")));
      ASSERT_TRUE(
          page_eval(window, "document.querySelector('#microsoft-login').close(); return true;"));
    }
  });
  EXPECT_EQ(status, 0);
  // No request for a device code was made at all: the refusal comes before the service is
  // contacted.
  EXPECT_EQ(fake.count("", "/consumers/oauth2/v2.0/devicecode"), 0u);
}

// Covers a refused password, the choice between two profiles and a second sign-in to the same
// account, which must update that account and not add another.
TEST_P(AccountsPage, AnExternalServerSignInOffersItsProfilesAndSignsInAgain) {
  static constexpr const char* kSite = "skins.example.test";
  static constexpr const char* kAlex = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kBob = "fedcba9876543210fedcba9876543210";
  test_support::HttpsFake fake{{kSite, "www.baidu.com", "www.google.com"}};
  test_support::serve_online(fake);
  test_support::YggdrasilFake site{fake, kSite, "/"};
  // Two profiles on one user are what make the dialog ask which to use.
  site.add_user({"alex@example.test", "secret-pass", {{kAlex, "Alex"}, {kBob, "Bobby"}}, {}});
  test_support::TestEndpoints endpoints{fake};
  fs::path capture = home / "external.png";

  int status = run([&](platform::web::Window& window) {
    ASSERT_TRUE(click_on(window, "[data-action='external-login']"));
    ASSERT_TRUE(set_value(window, "#external-login [name='server']", kSite));
    ASSERT_TRUE(set_value(window, "#external-login [name='username']", "alex@example.test"));
    // A wrong password: the server's refusal shows, the dialog stays.
    ASSERT_TRUE(set_value(window, "#external-login [name='password']", "wrong"));
    ASSERT_TRUE(click_on(window, "[data-action='external-submit']"));
    // The dialog is still there afterwards, with the server and user name already filled in, so
    // only the password is typed again.
    EXPECT_TRUE(page_wait(window, "document.querySelector('#external-login .status.failed')", 60s));

    ASSERT_TRUE(set_value(window, "#external-login [name='password']", "secret-pass"));
    ASSERT_TRUE(click_on(window, "[data-action='external-submit']"));
    // Two options stand for Alex and Bobby; the first successful submit fetches them and does not
    // finish the sign-in.
    ASSERT_TRUE(page_wait(
        window, "document.querySelector('#external-login [name=profile]')?.options.length === 2",
        60s))
        << page_text(window, "#external-login .status");
    ASSERT_TRUE(save_capture(window, capture));
    // Picks the second profile, so a sign-in that ignored the choice and took the first would show
    // Alex and fail.
    ASSERT_TRUE(set_value(window, "#external-login [name='profile']", kBob));
    ASSERT_TRUE(click_on(window, "[data-action='external-submit']"));
    EXPECT_TRUE(player_is(window, "Bobby", 60s)) << page_text(window, "#external-login .status");
    EXPECT_TRUE(page_wait(window, "!document.querySelector('#external-login')"));

    // Signing in again keeps the server and user name and the chosen profile.
    ASSERT_TRUE(click_on(window, "[data-relogin]"));
    // The read-only user name is the sign that the dialog opened for the existing account and not
    // for a new one.
    EXPECT_TRUE(
        page_wait(window, "document.querySelector('#external-login [name=username]').readOnly"));
    ASSERT_TRUE(set_value(window, "#external-login [name='password']", "secret-pass"));
    ASSERT_TRUE(click_on(window, "[data-action='external-submit']"));
    // A single submit closes the dialog this time, with no profile step in between.
    EXPECT_TRUE(page_wait(window, "!document.querySelector('#external-login')", 60s))
        << page_text(window, "#external-login .status");
    // One request each for the wrong password, the right one and the second sign-in; choosing a
    // profile adds none.
    EXPECT_EQ(site.count("authenticate"), 3u);
    // The same account again, not a second one.
    EXPECT_TRUE(page_wait(window,
                          "[...document.querySelectorAll('#accounts-page .row .name')]"
                          ".filter(n => n.textContent === 'Bobby').length === 1"));
    EXPECT_TRUE(player_is(window, "Bobby"));
  });
  EXPECT_EQ(status, 0);
  // Opens the saved state again once the window has closed, so the checks see what was stored on
  // disk.
  auto state = state::AppState::create(data);
  ASSERT_TRUE(state);
  if (auto db = (*state)->database.lock())
    for (const auto& account : (*db)->accounts) {
      // Accounts of other kinds are passed over. For the external one, the stored uuid must be the
      // chosen profile's, and its secret is removed because it is kept apart from the temporary
      // directory.
      if (account.kind != "yggdrasil") continue;
      EXPECT_EQ(account.uuid, kBob);
      EXPECT_EQ(account.server_name, "Test Skins");
      (void)state::delete_secret("external-account-" + account.id);
    }
  // The password itself must not be written to the state file.
  EXPECT_EQ(state_text().find("secret-pass"), std::string::npos);
  std::string read = read_capture(capture);
  // The server's display name comes from the fake, so finding it in the picture shows that the
  // dialog presented what the server reported.
  EXPECT_NE(read.find("Test Skins"), std::string::npos) << read;
}

// Supplies the parameter for the tests above, so each of them runs once per shell, with shell_name
// forming the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Shells, AccountsPage, test_support::kBothShells, test_support::shell_name);

}  // namespace

}  // namespace window
