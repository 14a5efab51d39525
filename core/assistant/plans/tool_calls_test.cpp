/*
 * Pins the tool list, the reading of calls and the exact output texts. The first test walks the
 * parsed list, the second runs a table of good and malformed calls through decode_call and passes
 * results on to the argument and message helpers, and the third compares whole JSON texts.
 */
#include "core/assistant/plans/tool_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/json_values.h"

namespace assistant::plans {
namespace {

using test_support::at;

TEST(ToolCalls, TheListIsTheFixedTextOfFiveReadOnlyTools) {
  // Counts UTF-8 bytes, not characters, so rewording a Chinese description usually changes this
  // number.
  EXPECT_EQ(kToolListText.size(), 1684u);
  std::vector<std::string> names;
  for (const json::value& tool : tool_list().as_array()) {
    EXPECT_EQ(at(tool, "type"), "function");
    EXPECT_EQ(at(tool, "function", "parameters", "additionalProperties"), false);
    names.push_back(test_support::text(at(tool, "function", "name")));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"list_files", "read_file", "search_modrinth",
                                      "minecraft_server_status", "instance_mod_diagnostics"}));
  // A tool without parameters has no "required" member at all, not an empty list.
  EXPECT_EQ(json::member(at(tool_list(), 0, "function", "parameters"), "required"), nullptr);
  EXPECT_EQ(at(tool_list(), 2, "function", "parameters", "required"),
            (json::value{"query", "kind"}));
}

TEST(ToolCalls, CallsAreReadLeniently) {
  struct Case {
    json::value call;
    std::string name;
    json::object arguments;
  };
  // In order: a well-formed call, arguments that are not JSON, JSON that is not an object, a
  // number as name with a bare object as arguments, and an empty call. Unreadable arguments do not
  // cost the call its name.
  const std::vector<Case> cases = {
      {{{"id", "c1"}, {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}},
       "read_file",
       {{"path", "a.txt"}}},
      {{{"function", {{"name", "read_file"}, {"arguments", "{not json"}}}}, "read_file", {}},
      {{{"function", {{"name", "read_file"}, {"arguments", "[1]"}}}}, "read_file", {}},
      {{{"function", {{"name", 7}, {"arguments", json::object{{"path", "x"}}}}}}, "", {}},
      {json::object(), "", {}},
  };
  for (const Case& c : cases) {
    const ToolCall decoded = decode_call(c.call);
    EXPECT_EQ(decoded.name, c.name) << json::compact(c.call);
    EXPECT_EQ(decoded.arguments, c.arguments) << json::compact(c.call);
  }
  const ToolCall with_id = decode_call(cases[0].call);
  EXPECT_EQ(text_argument(with_id, "path"), "a.txt");
  EXPECT_EQ(text_argument(with_id, "missing"), "");
  EXPECT_EQ(tool_message(with_id, "out"),
            (json::value{{"content", "out"}, {"role", "tool"}, {"tool_call_id", "c1"}}));
  // Without an id the member is still written, holding JSON null.
  EXPECT_EQ(tool_message(decode_call(json::object()), "out").as_object().at("tool_call_id"),
            nullptr);
}

TEST(ToolCalls, OutputsWrapThePayloadAsATextOrTheFailure) {
  EXPECT_EQ(success_output(R"({"a":1})"), R"({"untrusted_file_data":"{\"a\":1}"})");
  EXPECT_EQ(failure_output(kToolNotAllowed), R"({"error":"工具不在许可范围"})");
}

}  // namespace
}  // namespace assistant::plans
