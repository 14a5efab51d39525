// The assistant as the player meets it: a request answered by the scripted
// AI provider with a plan that writes a file, the plan's card listing the
// write in full, 执行 running it, and the card showing what was done.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "host/window/page_service.h"
#include "tests/support/ai_fake.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"

namespace window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;
using test_support::set_value;

// Takes a typed request through to the file it writes, with the web and the AI provider replaced
// by local fakes. The data directory, the fakes and the scripted reply are prepared first, because
// the page run starts from them; the callback then clicks through the page and waits for each
// stage to appear. What must outlast the window, namely the exit status, the written file and the
// count of chat requests, is checked after the run returns.
const std::string kAiHost = std::string(net::kAiService).substr(8);

// The page's main path, in the desktop host and in the legacy window.
class AssistantPageInBothShells : public ::testing::TestWithParam<test_support::PageShell> {};

TEST_P(AssistantPageInBothShells, AWritePlanRunsWhenThePlayerConfirmsIt) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  {
    // The state lives in its own scope, so this object is gone before the page run opens the same
    // directory.
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
  }
  std::vector<std::string> hosts = test_support::service_hosts();
  hosts.push_back(kAiHost);
  test_support::HttpsFake fake{hosts};
  fake.route("www.baidu.com", "/", {});
  fake.route("www.google.com", "/", {});
  test_support::AiFake ai{fake, kAiHost};
  // The raw string keeps \n as two characters. It becomes a line break when the JSON is parsed,
  // which is why the checks below compare with an ordinary literal.
  ai.reply_content(R"({"message":"我会写一个笔记文件。","actions":[{"kind":"write_file",)"
                   R"("path":"notes/hello.txt","content":"第一行\n<b>不是标记</b>"}]})");
  test_support::TestEndpoints endpoints{fake};
  test_support::ScopedVariable key("KESTROVE_TEST_AI_SERVICE_KEY", "window-ai-credential");

  int status = test_support::run_pages_in(GetParam(), data, [&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='assistant']"));
    ASSERT_TRUE(set_value(window, "#assistant-ask textarea", "帮我写个笔记"));
    ASSERT_TRUE(click_on(window, "[data-action='assistant-ask']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-plan]')", 30s))
        << page_text(window, "#assistant-ask");
    EXPECT_EQ(page_text(window, "[data-plan] [data-action-kind] code"), "write_file");
    // Had the content been inserted as markup, the b tags would be missing from the text read
    // here.
    EXPECT_EQ(page_text(window, "[data-plan] [data-action-text='content']"),
              "第一行\n<b>不是标记</b>");
    EXPECT_NE(page_text(window, "#assistant-turns").find("我会写一个笔记文件。"),
              std::string::npos);
    ASSERT_TRUE(click_on(window, "[data-action='plan-execute']"));
    // The plan runs after the click returns, so the summary must exist before its text and the
    // plan's state are read.
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-plan-summary]')", 30s))
        << page_text(window, "[data-plan]");
    EXPECT_NE(page_text(window, "[data-plan-summary]").find("已写入 notes/hello.txt"),
              std::string::npos);
    EXPECT_EQ(page_eval(window, "return document.querySelector('[data-plan]').dataset.state;"),
              json::value("done"));
    EXPECT_TRUE(page_wait(window, "document.querySelector('.task[data-done=true]')", 10s));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test_support::read_file(data / "notes/hello.txt"), "第一行\n<b>不是标记</b>");
  // Executing the plan must not ask the provider a second time.
  EXPECT_EQ(ai.chat_requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Shells, AssistantPageInBothShells, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace
}  // namespace window
