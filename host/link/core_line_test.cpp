/*
 * Feeds literal JSON lines to decode_line and compares the decoded members. A table holds lines
 * that must decode with their raw text unchanged, one test separates a missing error from one that
 * is not text, and the last goes through lines that must yield nothing.
 */
#include "host/link/core_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host::link {

namespace {

TEST(CoreLine, KeepsResultAndPayloadAsTheTextTheCoreSent) {
  struct Case {
    std::string line, type, result, payload;
    std::uint64_t id;
  };
  // Brackets inside strings must not end a raw value early, and 1.50 would lose its zero if the
  // value were parsed and written again. 18446744073709551615 is the largest uint64_t, so an id
  // read as signed or double would show up here. Keys count after unescaping.
  const std::vector<Case> cases = {
      {R"({"id":7,"result":{"a":"}{","b":[1.50,{"c":"\"]"}]},"type":"response"})", "response",
       R"({"a":"}{","b":[1.50,{"c":"\"]"}]})", "", 7},
      {R"( { "type" : "response" , "id" : 18446744073709551615 , "result" : [ 1 , 2 ] } )",
       "response", "[ 1 , 2 ]", "", 18446744073709551615u},
      {R"({"event":"job-progress","payload":{"id":"A"},"type":"event"})", "event", "",
       R"({"id":"A"})", 0},
      {R"({"event":"x","payload":"text","type":"event","result":true})", "event", "true",
       R"("text")", 0},
      {R"({"\u0074ype":"event","p\u0061yload":null})", "event", "", "null", 0},
      {R"({"type":"ready","protocol":1})", "ready", "", "", 0},
  };
  for (const auto& c : cases) {
    auto decoded = host::link::decode_line(c.line);
    ASSERT_TRUE(decoded) << c.line;
    EXPECT_EQ(decoded->type, c.type) << c.line;
    EXPECT_EQ(decoded->result, c.result) << c.line;
    EXPECT_EQ(decoded->payload, c.payload) << c.line;
    EXPECT_EQ(decoded->id, c.id) << c.line;
  }
}

TEST(CoreLine, TellsAnErrorThatIsNotTextFromNoError) {
  auto text = host::link::decode_line(R"({"error":"x","id":1,"type":"response"})");
  auto empty = host::link::decode_line(R"({"error":"","id":1,"type":"response"})");
  auto number = host::link::decode_line(R"({"error":1,"id":1,"type":"response"})");
  auto none = host::link::decode_line(R"({"id":1,"type":"response"})");
  ASSERT_TRUE(text && empty && number && none);
  EXPECT_EQ(text->error, "x");
  EXPECT_EQ(empty->error, "");
  // A number sets the flag but leaves `error` without a value, unlike the empty string above,
  // which is still text.
  EXPECT_TRUE(number->has_error);
  EXPECT_FALSE(number->error);
  EXPECT_FALSE(none->has_error);
}

TEST(CoreLine, RefusesLinesOfAnotherShape) {
  // A member named twice, a second value after the object and the byte 0xff, which cannot occur in
  // UTF-8, are refused as well.
  for (std::string line :
       {"", "x", "[1]", "null", R"({"type":1})", R"({"type":"response","id":-1})",
        R"({"type":"response","id":1.5})", R"({"type":"response","id":"1"})",
        R"({"type":"event","event":[]})", R"({"type":"ready","type":"ready"})",
        "{\"type\":\"ready\"} {}", "{\"type\":\"\xff\"}"})
    EXPECT_FALSE(host::link::decode_line(line)) << line;
}

}  // namespace

}  // namespace host::link
