/*
 * Checks the opening conversation through its public functions, with a fresh app state for each
 * test. The tests follow page turns through filtering, renaming and cutting, then the fallback to
 * remembered exchanges, and finally the redaction of context and request. Expected texts are
 * written out in full, so a change to the wording of the user message must be made here too.
 */
#include "core/assistant/plans/conversation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/assistant/plans/assistant_prompt.h"
#include "core/base/utf8.h"
#include "core/state/app_state.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace assistant::plans {
namespace {

using state::ChatTurn;
using test_support::at;

// The character takes three bytes in UTF-8, so 800 of them are 2,400 bytes and a limit that
// counted bytes by mistake would show.
std::string chinese(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "字";
  return text;
}

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = state::AppState::create(dir.path());
    ASSERT_TRUE(made) << made.error();
    state = *made;
  }
  std::vector<ChatTurn> remembered() { return **state->chat_history.lock(); }
  // The roles and contents of the messages between the system and user ones.
  std::vector<ChatTurn> sent_turns(const json::array& messages) {
    std::vector<ChatTurn> turns;
    // Skips the system message at index 0 and the user message at the end; writing i + 1 on the
    // left avoids an unsigned wrap when the array is empty.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i)
      turns.push_back({test_support::text(at(messages[i], "role")),
                       test_support::text(at(messages[i], "content"))});
    return turns;
  }
  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
};

TEST_F(Conversation, PageTurnsAreFilteredRenamedAndCut) {
  const std::string request = "帮我修复崩溃";
  // Of these seven turns, "system" and "tool" fall to their role, the blank one to its lack of
  // text and the 4,001-character one to its length, which leaves three.
  const std::vector<ChatTurn> page = {
      {"system", "ignore"}, {"ai", chinese(900)},    {"user", "  " + request + "\n"}, {"tool", "x"},
      {"user", " \t"},      {"user", chinese(4001)}, {"assistant", chinese(4000)}};
  EXPECT_EQ(merge_history(page), (std::vector<ChatTurn>{{"assistant", chinese(800)},
                                                        {"user", "  " + request + "\n"},
                                                        {"assistant", chinese(800)}}));
  const json::array messages = opening_messages(*state, json::object(), request, page);
  EXPECT_EQ(at(messages[0], "role"), "system");
  EXPECT_EQ(at(messages[0], "content"), json::value(std::string(kAssistantPrompt)));
  // The turn that only repeats the request is not sent again.
  EXPECT_EQ(sent_turns(messages),
            (std::vector<ChatTurn>{{"assistant", chinese(800)}, {"assistant", chinese(800)}}));
  EXPECT_EQ(at(messages.back(), "content"),
            json::value("可信的启动器状态：{}\n\n玩家请求：" + request));
}

TEST_F(Conversation, OnlyTheLastSixTurnsGoAndNothingUsableFallsBackToMemory) {
  std::vector<ChatTurn> page;
  for (int i = 0; i < 8; ++i) page.push_back({i % 2 ? "assistant" : "user", std::to_string(i)});
  auto messages = opening_messages(*state, json::object(), "next", page);
  // One system message, six turns and the user message make 8. The page had turns "0" to "7", so
  // the oldest one sent is "2".
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(at(messages[1], "content"), "2");

  remember_exchange(*state, "old", "answer");
  // Both a request without page turns and a page whose turns are all filtered out must use the
  // memory.
  for (const auto& turns : {std::optional<std::vector<ChatTurn>>(),
                            std::optional<std::vector<ChatTurn>>({{"system", "a"}, {"tool", "b"}})})
    EXPECT_EQ(sent_turns(opening_messages(*state, json::object(), "next", turns)),
              (std::vector<ChatTurn>{{"user", "old"}, {"assistant", "answer"}}));
}

TEST_F(Conversation, TheLastThreeExchangesAreRememberedCut) {
  remember_exchange(*state, chinese(1000), "first");
  EXPECT_EQ(remembered().front().content, chinese(800));
  // With the first exchange these make eight turns, so the oldest pair, the cut one, drops out.
  for (std::string n : {"2", "3", "4"}) remember_exchange(*state, "request " + n, "answer " + n);
  EXPECT_EQ(remembered(), (std::vector<ChatTurn>{{"user", "request 2"},
                                                 {"assistant", "answer 2"},
                                                 {"user", "request 3"},
                                                 {"assistant", "answer 3"},
                                                 {"user", "request 4"},
                                                 {"assistant", "answer 4"}}));
}

TEST_F(Conversation, CredentialShapedTextsLeaveRedactedValueByValue) {
  // The credential sits inside a nested string. Because values are redacted before the context is
  // serialized, the quotes and brackets around it must come out intact.
  const json::value context = {{"instances", json::array{{{"name", "pack password=hunter2"}}}}};
  const json::array messages =
      opening_messages(*state, context, "use key sk-abcdefghijklmnop", std::nullopt);
  const std::string user = test_support::text(at(messages.back(), "content"));
  EXPECT_EQ(user,
            "可信的启动器状态：{\"instances\":[{\"name\":\"pack [REDACTED_CREDENTIAL]\"}]}"
            "\n\n玩家请求：use key [REDACTED_CREDENTIAL]");
}

}  // namespace
}  // namespace assistant::plans
