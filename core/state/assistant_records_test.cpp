/*
 * Checks the JSON forms of plans, actions and chat turns against literal texts and by round trip.
 * sample_plan supplies the plan for the writing tests and the actions for the round trip, with its
 * three actions covering set, unset and empty members. The reader tests then feed hand-built
 * values, first ones that must be accepted, then ones that must fail, some with the error text
 * checked.
 */
#include "core/state/assistant_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/strict_json.h"

namespace state {

using ::testing::HasSubstr;

namespace {

state::Plan sample_plan() {
  state::Plan plan;
  plan.id = "p-1";
  plan.message = "先安装，再启动";
  plan.created_at = 1700000000;
  plan.workspace = "/w";
  plan.needs_instance = true;
  plan.auto_execute = false;
  plan.request = "装个模组";
  plan.continuation = 2;

  state::Action launch;
  launch.kind = "launch";
  launch.instance_id = "i-1";
  // Leaves read_paths empty, so the expected text shows no such key for this action.
  state::Action empty_reads;
  empty_reads.kind = "write_file";
  empty_reads.path = "notes.txt";
  empty_reads.content = "a\nb";
  state::Action reads;
  reads.kind = "run_code";
  reads.read_paths = {"a.txt", "b.txt"};
  reads.runtime = "python";
  reads.code = "print(1)";
  // Set to false rather than left unset, so the key must show up in the text.
  reads.elevated = false;
  // Assigned last, yet expected right after read_paths: the order comes from action_members, not
  // from the assignments.
  reads.memory_mb = 2048;
  plan.actions = {launch, empty_reads, reads};
  return plan;
}

TEST(AssistantRecords, PlanTextKeepsTableOrderAndWritesOnlyPresentMembers) {
  // The raw strings keep `\n` as a backslash and an n, which is the JSON escape for the line break
  // in the content. One piece uses the delimiter x because `print(1)"` contains the sequence that
  // would end a plain raw string.
  EXPECT_EQ(state::plan_text(sample_plan()),
            R"({"id":"p-1","message":"先安装，再启动","actions":[)"
            R"({"kind":"launch","instance_id":"i-1"},)"
            R"({"kind":"write_file","path":"notes.txt","content":"a\nb"},)"
            R"({"kind":"run_code","read_paths":["a.txt","b.txt"],"memory_mb":2048,)"
            R"x("runtime":"python","code":"print(1)","elevated":false}],)x"
            R"("created_at":1700000000,"workspace":"/w","needs_instance":true,)"
            R"("auto_execute":false,"request":"装个模组","continuation":2})");
}

TEST(AssistantRecords, PlanValueHasTheSameMembers) {
  const state::Plan plan = sample_plan();
  const json::value value = state::plan_value(plan);
  // Parsing the text must give back the same value, which ties plan_text and plan_value together.
  EXPECT_EQ(value, *base::parse(state::plan_text(plan)));
  // json::compact sorts the keys, so `actions` leads here although plan_form writes `id` first.
  // The same sorting puts instance_id before kind below.
  EXPECT_EQ(json::compact(value).substr(0, 20), R"({"actions":[{"instan)");
  EXPECT_EQ(json::compact(state::action_value(plan.actions[0])),
            R"({"instance_id":"i-1","kind":"launch"})");
}

TEST(AssistantRecords, ActionReaderTakesExactlyTheActionMembers) {
  for (const state::Action& action : sample_plan().actions) {
    // Writes and rereads each action; equality holds only if omitted keys come back as unset
    // members or an empty list.
    const auto read = state::read_action(state::action_value(action));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, action);
  }

  // An explicit null on an optional member reads the same as a missing key.
  const auto with_nulls = state::read_action(json::value{{"kind", "launch"}, {"name", nullptr}});
  ASSERT_TRUE(with_nulls) << with_nulls.error();
  EXPECT_EQ(with_nulls->name, std::nullopt);

  // Of several unknown members the first in byte order is named.
  const auto note =
      state::read_action(json::value{{"zz", 1}, {"kind", "launch"}, {"note", "x"}, {"p", 2}});
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error(),
            R"(unknown member "note" in struct Action, expected one of "kind", "read_paths", )"
            R"("instance_id", "name", "version", "loader", "memory_mb", "path", "content", )"
            R"("runtime", "code", "elevated", "content_kind", "project")");

  // The only key is a known one, so the unknown-member check passes and the missing `kind` is what
  // fails.
  const auto no_kind = state::read_action(json::value{{"instance_id", "i"}});
  ASSERT_FALSE(no_kind);
  EXPECT_THAT(no_kind.error(), HasSubstr(R"(missing member "kind")"));

  // Null is refused for `kind`, though optional members allow it. memory_mb takes neither a
  // negative nor a fractional number, read_paths must be an array of strings, the text "true" is
  // no boolean, and an array cannot stand for an action.
  const json::value refused[] = {
      json::value{{"kind", nullptr}},
      json::value{{"kind", "x"}, {"memory_mb", -1}},
      json::value{{"kind", "x"}, {"memory_mb", 1.5}},
      json::value{{"kind", "x"}, {"read_paths", "a"}},
      json::value{{"kind", "x"}, {"read_paths", json::array{1}}},
      json::value{{"kind", "x"}, {"elevated", "true"}},
      json::array{"launch"},
  };
  for (const json::value& value : refused)
    EXPECT_FALSE(state::read_action(value)) << json::compact(value);
}

TEST(AssistantRecords, ChatTurnReader) {
  // Contrasts with read_action: the extra `time` member is ignored instead of refused.
  const auto extra =
      state::read_chat_turn(json::value{{"role", "user"}, {"content", "hi"}, {"time", 5}});
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*extra, (state::ChatTurn{"user", "hi"}));

  // The array form fills role and content by position.
  const auto listed = state::read_chat_turn(json::array{"assistant", "ok"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (state::ChatTurn{"assistant", "ok"}));

  const auto no_content = state::read_chat_turn(json::value{{"role", "user"}});
  ASSERT_FALSE(no_content);
  EXPECT_THAT(no_content.error(), HasSubstr(R"(missing member "content" in struct ChatTurn)"));

  // Covers a null content, a number as role, an array that is one value short, and a value that is
  // neither object nor array.
  const json::value refused[] = {json::value{{"role", "user"}, {"content", nullptr}},
                                 json::value{{"role", 1}, {"content", ""}}, json::array{"user"},
                                 json::value("user")};
  for (const json::value& value : refused)
    EXPECT_FALSE(state::read_chat_turn(value)) << json::compact(value);
}

}  // namespace

}  // namespace state
