#include "core/rpc/frame_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace rpc {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int ends[2];
    if (pipe(ends) == 0) read_end = ends[0], write_end = ends[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
  void close_write() { close(write_end), write_end = -1; }
  std::string read_all() {
    std::string text;
    char buffer[65536];
    ssize_t got;
    while ((got = read(read_end, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    return text;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "a cut frame at the end";
  return lines;
}

// Frames from threads that write and hand over at once come out whole, each
// thread's in the order it gave them, none lost.
TEST(FrameWriter, FramesFromManyThreadsComeOutWholeAndInOrder) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  constexpr int kThreads = 8, kFrames = 2000;
  std::string collected;
  std::thread reader([&] { collected = pipe.read_all(); });
  {
    FrameWriter writer(pipe.write_end);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&writer, t] {
        // Long enough that several frames exceed what one pipe write takes.
        const std::string padding(t * 700, 'x');
        for (int i = 0; i < kFrames; ++i) {
          std::string frame = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                              ",\"p\":\"" + padding + "\"}\n";
          if (i % 2)
            writer.write(frame);
          else
            writer.hand_over(frame);
        }
      });
    for (auto& thread : threads) thread.join();
  }
  pipe.close_write();
  reader.join();

  std::map<int, int> next;
  int total = 0;
  for (const std::string& line : lines_of(collected)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"t\":%d,\"i\":%d,", &t, &i), 2) << line.substr(0, 80);
    ASSERT_EQ(line, "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"p\":\"" +
                        std::string(t * 700, 'x') + "\"}");
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kFrames);
}

// Behind a write the host does not take yet, an answer handed over returns at
// once, while a frame written returns only once it is out; the order is the
// order they were given.
TEST(FrameWriter, AHandedOverAnswerDoesNotWaitButAWrittenFrameDoes) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const int capacity = fcntl(pipe.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  FrameWriter writer(pipe.write_end);
  // More than the pipe holds: the first writer stays in its write.
  const std::string first = std::string(capacity + 1000, 'a') + "\n";
  std::atomic<bool> first_done{false}, third_done{false};
  std::thread blocked([&] {
    writer.write(first);
    first_done = true;
  });
  // Once the pipe is full the first writer is still under way.
  for (int queued = 0; queued < capacity;) {
    ASSERT_EQ(ioctl(pipe.read_end, FIONREAD, &queued), 0);
    std::this_thread::sleep_for(1ms);
  }
  const std::string second = "{\"second\":true}\n", third_frame = "{\"third\":true}\n";
  std::atomic<bool> second_done{false};
  std::thread second_thread([&] {
    writer.hand_over(second);
    second_done = true;
  });
  for (int i = 0; i < 10000 && !second_done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(second_done) << "an answer waited for the write before it";
  std::thread third([&] {
    writer.write(third_frame);
    third_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first_done);
  EXPECT_FALSE(third_done) << "a written frame returned before it was out";

  std::string collected;
  const std::size_t expected = first.size() + second.size() + third_frame.size();
  char buffer[65536];
  while (collected.size() < expected) {
    ssize_t got = read(pipe.read_end, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    collected.append(buffer, got);
  }
  blocked.join();
  second_thread.join();
  third.join();
  EXPECT_TRUE(first_done && third_done);
  EXPECT_EQ(collected, first + second + third_frame);
}

// Answers handed over while the writer is held wait in line and leave
// together at the last release; a written frame, or a line grown past its
// bound, takes them out first, in order.
TEST(FrameWriter, HeldAnswersLeaveTogetherAndNeverBehindAWrittenFrame) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  ASSERT_EQ(fcntl(pipe.read_end, F_SETFL, O_NONBLOCK), 0);
  // Room for everything the test leaves in the pipe, read only afterwards.
  ASSERT_GE(fcntl(pipe.write_end, F_SETPIPE_SZ, 4 * FrameWriter::kHeldMost), 0);
  FrameWriter writer(pipe.write_end);
  auto out = [&] {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = read(pipe.read_end, buffer, sizeof buffer)) > 0;)
      text.append(buffer, got);
    return text;
  };

  writer.hold();
  writer.hold();
  writer.hand_over("a\n");
  writer.hand_over("b\n");
  writer.release();
  EXPECT_EQ(out(), "") << "an inner release let the answers go";
  writer.release();
  EXPECT_EQ(out(), "a\nb\n");

  writer.hold();
  writer.hand_over("c\n");
  writer.write("event\n");
  writer.hand_over("d\n");
  EXPECT_EQ(out(), "c\nevent\n");
  writer.release();
  EXPECT_EQ(out(), "d\n");

  writer.hold();
  writer.hand_over("e\n");
  const std::string large = std::string(FrameWriter::kHeldMost, 'x') + "\n";
  writer.hand_over(large);
  EXPECT_EQ(out(), "e\n" + large);
  writer.release();
  writer.hand_over("f\n");
  EXPECT_EQ(out(), "f\n") << "a writer no longer held still held an answer";
}

// The first frame the host no longer takes is reported once, whichever
// thread was writing; frames after it are dropped quietly.
TEST(FrameWriter, AGoneHostIsReportedOnce) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  close(pipe.read_end), pipe.read_end = -1;
  // As the core does: a write to a host that has gone fails instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  FrameWriter writer(pipe.write_end);
  std::atomic<int> reports{0};
  writer.on_broken([&] { ++reports; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&writer] {
      for (int i = 0; i < 100; ++i) {
        writer.write("{\"lost\":true}\n");
        writer.hand_over("{\"lost\":true}\n");
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace rpc
