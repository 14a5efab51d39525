#include "core/rpc/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace rpc {

namespace {

using Status = rpc::LineReader::Status;

// Everything the reader gives for `input`, until it is done.
std::vector<std::pair<Status, std::string>> read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(n);
    }
    close(fds[1]);
  });
  rpc::LineReader reader(fds[0]);
  std::vector<std::pair<Status, std::string>> got;
  for (;;) {
    auto outcome = reader.next();
    got.emplace_back(outcome.status, outcome.line);
    if (outcome.status != Status::line) break;
  }
  writer.join();
  close(fds[0]);
  return got;
}

TEST(LineReader, GivesWholeLinesAndALastOneWithoutLineFeed) {
  EXPECT_EQ(read_all("a\r\nb\n\nc"),
            (std::vector<std::pair<Status, std::string>>{{Status::line, "a\r\n"},
                                                         {Status::line, "b\n"},
                                                         {Status::line, "\n"},
                                                         {Status::line, "c"},
                                                         {Status::end, ""}}));
  EXPECT_EQ(read_all(""), (std::vector<std::pair<Status, std::string>>{{Status::end, ""}}));
}

// On a descriptor that does not block, a line not yet whole is kept across
// the reads that complete it, and the reader says when it has nothing.
TEST(LineReader, KeepsAPartLineWhileItWaitsForInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  rpc::LineReader reader(fds[0]);
  EXPECT_EQ(reader.next().status, Status::waiting);
  ASSERT_EQ(write(fds[1], "a\nb", 3), 3);
  EXPECT_EQ(reader.next().line, "a\n");
  EXPECT_EQ(reader.next().status, Status::waiting);
  ASSERT_EQ(write(fds[1], "\xC3", 1), 1);  // half a character
  EXPECT_EQ(reader.next().status, Status::waiting);
  ASSERT_EQ(write(fds[1], "\xA9\nc", 3), 3);
  EXPECT_EQ(reader.next().line, "b\xC3\xA9\n");
  EXPECT_EQ(reader.next().status, Status::waiting);
  close(fds[1]);
  // "c" is all there is, but only the end of input can say the line is whole.
  EXPECT_EQ(reader.next().line, "c");
  EXPECT_EQ(reader.next().status, Status::end);
  close(fds[0]);
}

TEST(LineReader, StopsAtBytesThatAreNotUtf8) {
  const std::vector<std::string> accepted = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                             "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"};
  for (const auto& text : accepted) {
    auto got = read_all(text + "\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(Status::line, text + "\n"));
  }
  const std::vector<std::string> refused = {
      "\xC0\x80",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80", "\xFF", "\x80", "\xC3(",
      "\xE4\xB8",  // cut short by the line feed
  };
  for (const auto& text : refused) {
    auto got = read_all("ok\n" + text + "\nnext\n");
    ASSERT_EQ(got.size(), 2u) << text;
    EXPECT_EQ(got[1].first, Status::end) << text;
  }
  // Cut short by the end of input.
  EXPECT_EQ(read_all("\xE4\xB8").back().first, Status::end);
  EXPECT_EQ(read_all("\xE4\xB8").size(), 1u);
}

TEST(LineReader, CountsTheLineFeedInTheOneMiBLimit) {
  const std::size_t limit = rpc::kMaxLineBytes;
  auto fits = read_all(std::string(limit - 1, 'a') + "\n" + std::string(limit, 'b') + "\nc\n");
  ASSERT_EQ(fits.size(), 2u);
  EXPECT_EQ(fits[0].second.size(), limit);
  EXPECT_EQ(fits[1].first, Status::too_long);
  auto last = read_all(std::string(limit, 'a'));
  EXPECT_EQ(last[0].first, Status::line);
  EXPECT_EQ(read_all(std::string(limit + 1, 'a'))[0].first, Status::too_long);
  // An over-long line holding bytes that are not UTF-8 ends reading without a refusal.
  EXPECT_EQ(read_all(std::string(limit + 10, 'a') + "\xFF\n")[0].first, Status::end);
}

}  // namespace

}  // namespace rpc
