#include "core/rpc/arguments.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/rpc/command_binding.h"
#include "tests/support/json_values.h"

namespace rpc {

namespace {

using test_support::parse_json;

TEST(CamelCase, DropsUnderscoresAndRaisesTheNextLetter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"memory_mb", "memoryMb"},
      {"auto_vantlock_game", "autoVantlockGame"},
      {"id", "id"},
      {"a__b", "aB"},
      {"trailing_", "trailing"},
      {"x_1", "x1"},
  };
  for (const auto& [snake, camel] : cases) EXPECT_EQ(rpc::camel_case(snake), camel) << snake;
}

TEST(Argument, TakesTheWrittenKeyFirstThenItsCamelCaseForm) {
  EXPECT_EQ(rpc::argument<std::uint32_t>(json::value{{"memoryMb", 2048}}, "memory_mb"), 2048u);
  EXPECT_EQ(rpc::argument<std::uint32_t>(json::value{{"memory_mb", 2048}}, "memory_mb"), 2048u);
  EXPECT_EQ(rpc::argument<std::uint32_t>(json::value{{"memory_mb", 1024}, {"memoryMb", 2048}},
                                         "memory_mb"),
            1024u);
  // A bad written form is not rescued by a good camelCase one.
  EXPECT_FALSE(
      rpc::argument<std::uint32_t>(json::value{{"memory_mb", "1"}, {"memoryMb", 2}}, "memory_mb"));
}

TEST(Argument, RefusesEveryValueThatDoesNotFitWithTheOneSentence) {
  const std::string sentence = "Invalid or missing argument: memory_mb";
  for (const char* text :
       {R"({"memory_mb":"2048"})", R"({"memory_mb":2048.0})", R"({"memory_mb":-1})",
        R"({"memory_mb":4294967296})", R"({"memory_mb":null})", R"({})", "null", "[2048]"}) {
    auto value = rpc::argument<std::uint32_t>(parse_json(text), "memory_mb");
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), sentence) << text;
  }
}

TEST(Argument, ReadsEachSimpleType) {
  json::value args = parse_json(R"({
    "text": "t", "flag": true, "small": -2147483648, "big": 18446744073709551615,
    "texts": ["a", "b"], "mixed": ["a", 1], "values": [1, "a", null],
    "map": {"k": "v"}, "bad_map": {"k": 1}, "number_text": 5, "one": 1
  })");
  EXPECT_EQ(rpc::argument<std::string>(args, "text"), "t");
  EXPECT_EQ(rpc::argument<bool>(args, "flag"), true);
  EXPECT_FALSE(rpc::argument<bool>(args, "one"));
  EXPECT_EQ(rpc::argument<std::int32_t>(args, "small"), INT32_MIN);
  EXPECT_FALSE(rpc::argument<std::int32_t>(args, "big"));
  EXPECT_EQ(rpc::argument<std::optional<std::uint64_t>>(args, "big"), UINT64_MAX);
  EXPECT_FALSE(rpc::argument<std::optional<std::uint64_t>>(args, "small"));
  EXPECT_EQ(rpc::argument<std::vector<std::string>>(args, "texts"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(rpc::argument<std::vector<std::string>>(args, "mixed"));
  EXPECT_EQ(rpc::argument<std::vector<json::value>>(args, "values")->size(), 3u);
  using TextMap = std::map<std::string, std::string>;
  EXPECT_EQ(rpc::argument<TextMap>(args, "map")->at("k"), "v");
  EXPECT_FALSE(rpc::argument<TextMap>(args, "bad_map"));
  // Optional forms: absent or null is no value; a wrong type still fails.
  EXPECT_EQ(rpc::argument<std::optional<std::string>>(args, "absent"), std::nullopt);
  EXPECT_EQ(rpc::argument<std::optional<std::string>>(json::value{{"x", nullptr}}, "x"),
            std::nullopt);
  EXPECT_FALSE(rpc::argument<std::optional<std::string>>(args, "number_text"));
  EXPECT_EQ(rpc::argument<std::optional<bool>>(json::array{}, "flag"), std::nullopt);
  EXPECT_FALSE(rpc::argument<std::string>(json::array{}, "text"));
}

// Operations shaped like the real ones, to drive rows built by rpc::call.
struct Seen {
  std::string id;
  std::uint32_t memory_mb = 0;
  std::optional<bool> flag;
};
Seen g_seen;
int g_calls = 0;

Result<std::string> rename_direct(std::string id, std::uint32_t memory_mb,
                                  std::optional<bool> flag) {
  ++g_calls;
  g_seen = {id, memory_mb, flag};
  return "renamed " + id;
}
boost::asio::awaitable<Result<void>> remove_awaited(std::string) {
  ++g_calls;
  co_return Result<void>{};
}
Result<std::optional<std::vector<std::string>>> maybe_list(bool give) {
  if (!give) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>({"a", "b"});
}
Result<json::value> failing() {
  return fail("操作失败");
}

using Rename = rpc::Arg<std::string, "id">;
using Memory = rpc::Arg<std::uint32_t, "memory_mb">;
using Flag = rpc::Arg<std::optional<bool>, "auto_vantlock_game">;

rpc::CommandOutcome run(rpc::CommandHandler handler, const json::value& arguments) {
  boost::asio::io_context io;
  rpc::Context context;
  auto outcome = boost::asio::co_spawn(io, handler(context, arguments), boost::asio::use_future);
  io.run();
  return outcome.get();
}

TEST(CommandRow, ReadsArgumentsInRowOrderAndStopsAtTheFirstBadOne) {
  constexpr rpc::CommandHandler handler =
      rpc::call<rename_direct, rpc::Receives<>, Rename, Memory, Flag>;
  g_calls = 0;
  auto missing_both = run(handler, json::value{{"memory_mb", "x"}});
  EXPECT_EQ(missing_both, fail("Invalid or missing argument: id"));
  EXPECT_EQ(run(handler, json::value{{"id", "a"}}), fail("Invalid or missing argument: memory_mb"));
  EXPECT_EQ(g_calls, 0);

  EXPECT_EQ(run(handler, json::value{{"id", "a"}, {"memoryMb", 0}, {"unknown", 1}}),
            json::value("renamed a"));
  EXPECT_EQ(g_seen.memory_mb, 0u);
  EXPECT_EQ(g_seen.flag, std::nullopt);  // absent, not false
  EXPECT_EQ(run(handler, json::value{{"id", "a"}, {"memory_mb", 1}, {"autoVantlockGame", false}}),
            json::value("renamed a"));
  EXPECT_EQ(g_seen.flag, false);
}

TEST(CommandRow, TurnsEachResultFormIntoJsonAndPassesFailuresOn) {
  EXPECT_EQ(run(rpc::call<remove_awaited, rpc::Receives<>, Rename>, json::value{{"id", "a"}}),
            json::value(nullptr));
  EXPECT_EQ(run(rpc::call<maybe_list, rpc::Receives<>, rpc::Arg<bool, "give">>,
                json::value{{"give", true}}),
            parse_json(R"(["a","b"])"));
  EXPECT_EQ(run(rpc::call<maybe_list, rpc::Receives<>, rpc::Arg<bool, "give">>,
                json::value{{"give", false}}),
            json::value(nullptr));
  EXPECT_EQ(run(rpc::call<failing>, json::array{}), fail("操作失败"));
}

}  // namespace

}  // namespace rpc
