// Property lists read from XML, written in binary form and read back;
// dictionaries compare without regard to key order; nesting is bounded.

#include "platform/property_list.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::plist {

namespace {

// Wraps `body` as the root value of an XML property list, so each test spells out only the values
// it is about.
std::string xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
         "</plist>\n";
}

TEST(PropertyList, ValuesSurviveTheBinaryFormAndCompareDeeply) {
  Expected<Value> read =
      parse(xml("<dict><key>b</key><array><string>x</string><integer>7</integer><real>1.5</real>"
                "<true/><data>AAEC</data><date>2024-01-02T03:04:05Z</date></array>"
                "<key>a</key><dict><key>k</key><string>v</string></dict></dict>"));
  // Stops here on a failed parse, since the lines below dereference `read`.
  ASSERT_TRUE(read) << read.error().text();
  Expected<std::string> binary = to_binary(*read);
  ASSERT_TRUE(binary) << binary.error().text();
  EXPECT_TRUE(binary->starts_with("bplist00"));
  // Reading the written bytes back checks writer and reader together; the base64 `AAEC` stands for
  // bytes 0, 1 and 2, so the data starts with a zero byte that must survive.
  Expected<Value> back = parse(*binary);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *read);

  // The same values with `a` before `b`; only the dictionary order differs, the array keeps its
  // own.
  Expected<Value> reordered =
      parse(xml("<dict><key>a</key><dict><key>k</key><string>v</string></dict>"
                "<key>b</key><array><string>x</string><integer>7</integer><real>1.5</real>"
                "<true/><data>AAEC</data><date>2024-01-02T03:04:05Z</date></array></dict>"));
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, *read);
  // Differs twice: `k` holds `w` instead of `v`, and `b` is an empty array.
  Expected<Value> other =
      parse(xml("<dict><key>a</key><dict><key>k</key><string>w</string>"
                "</dict><key>b</key><array/></dict>"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *read);
  EXPECT_FALSE(parse("not a property list"));
}

TEST(PropertyList, NestingBeyondTheLimitIsRefused) {
  auto nested = [](std::size_t depth) {
    std::string body;
    for (std::size_t i = 0; i < depth; ++i) body += "<array>";
    for (std::size_t i = 0; i < depth; ++i) body += "</array>";
    return xml(body);
  };
  // 256 nested arrays still parse, while 258 are refused.
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  EXPECT_FALSE(parse(nested(kMaxDepth + 2)));
}

}  // namespace

}  // namespace platform::plist
