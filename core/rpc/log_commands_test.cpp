// The log view's command through the line protocol of the built core.

#include <gtest/gtest.h>

#include <string>

#include "core/assistant/automation/read_logs.h"
#include "core/state/app_state.h"
#include "tests/support/core_session.h"
#include "tests/support/json_values.h"

namespace rpc {

namespace {

using test_support::error_of;
using test_support::result_of;
using test_support::write_file;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(LogCommands, ReadLogsAnswersTheTailOfTheGameLog) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  {
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = kId,
                       .name = "Main",
                       .version = "1.20.1",
                       .loader = "原版",
                       .game_dir = (session.data() / "instances" / kId).string(),
                       .managed = true,
                       .created_at = 1}};
    }));
  }
  session.start();
  auto read = [&](json::value arguments) { return session.ask("read_logs", arguments); };
  auto log = session.data() / "logs" / (std::string(kId) + ".log");

  EXPECT_EQ(read({{"id", kId}}), error_of(assistant::automation::kNoGameLog));
  EXPECT_EQ(read(json::object()), error_of("Invalid or missing argument: id"));
  json::value unknown = read({{"id", "gone"}});
  ASSERT_TRUE(unknown.as_object().contains("error")) << unknown;

  const std::string tail(assistant::automation::kLogTailBytes, 'b');
  struct Case {
    const char* what;
    std::string content;
    std::string answer;
  } cases[] = {
      {"short", "line one\nline two\n", "line one\nline two\n"},
      {"exactly the limit", tail, tail},
      {"long", std::string(100000 - tail.size(), 'a') + tail, tail},
      // "é" cut in half by the window: its second byte is the first one kept.
      {"cut character", "a\xc3\xa9" + std::string(assistant::automation::kLogTailBytes - 1, 'c'),
       "\xef\xbf\xbd" + std::string(assistant::automation::kLogTailBytes - 1, 'c')},
  };
  for (const Case& c : cases) {
    write_file(log, c.content);
    EXPECT_EQ(read({{"id", kId}}), result_of(json::string(c.answer))) << c.what;
  }
}

}  // namespace

}  // namespace rpc
