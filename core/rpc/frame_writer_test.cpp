#include "core/rpc/frame_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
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

// The tasks' loop the writer writes on, run by one thread of its own.
struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    thread.join();
  }
};

// Until every frame handed in is out; false when that takes far too long.
bool all_out(const FrameWriter& writer) {
  for (int i = 0; i < 10000; ++i) {
    if (writer.backlog().frames == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "a cut frame at the end";
  return lines;
}

// Frames from many threads come out whole, each thread's in the order it
// gave them, none lost.
TEST(FrameWriter, FramesFromManyThreadsComeOutWholeAndInOrder) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  constexpr int kThreads = 8, kFrames = 2000;
  std::string collected;
  std::thread reader([&] { collected = pipe.read_all(); });
  {
    Loop loop;
    auto writer = std::make_shared<FrameWriter>(loop.io.get_executor(), pipe.write_end);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&writer, t] {
        // Long enough that several frames exceed what one pipe write takes.
        const std::string padding(t * 700, 'x');
        for (int i = 0; i < kFrames; ++i)
          writer->write("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                        ",\"p\":\"" + padding + "\"}\n");
      });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(all_out(*writer));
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

// Behind a write the host does not take, every frame is handed in at once,
// from the loop's thread as from any other, and they follow in order once
// the host reads again.
TEST(FrameWriter, NoThreadWaitsForAHostThatDoesNotRead) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const int capacity = fcntl(pipe.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  Loop loop;
  auto writer = std::make_shared<FrameWriter>(loop.io.get_executor(), pipe.write_end);
  // More than the pipe holds: the writer waits for room.
  const std::string first = std::string(capacity + 1000, 'a') + "\n";
  writer->write(first);
  for (int queued = 0; queued < capacity;) {
    ASSERT_EQ(ioctl(pipe.read_end, FIONREAD, &queued), 0);
    std::this_thread::sleep_for(1ms);
  }
  const std::string second = "{\"second\":true}\n", third = "{\"third\":true}\n";
  std::atomic<bool> on_loop_done{false};
  boost::asio::post(loop.io, [&] {
    writer->write(second);
    on_loop_done = true;
  });
  for (int i = 0; i < 10000 && !on_loop_done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(on_loop_done) << "the loop waited for the host";
  std::thread other([&] { writer->write(third); });
  other.join();  // returns although nothing has left
  EXPECT_EQ(writer->backlog().frames, 3u);

  std::string collected;
  const std::size_t expected = first.size() + second.size() + third.size();
  char buffer[65536];
  while (collected.size() < expected) {
    ssize_t got = read(pipe.read_end, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    collected.append(buffer, got);
  }
  EXPECT_EQ(collected, first + second + third);
  EXPECT_TRUE(all_out(*writer));
}

// While the host does not read, a report waiting in line gives way to the
// next one on its key, which still comes after every frame before it; a
// final report stays, and the frames of other keys are not touched.
TEST(FrameWriter, AWaitingReportGivesWayToTheLatestOnItsKey) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const int capacity = fcntl(pipe.write_end, F_GETPIPE_SZ);
  Loop loop;
  auto writer = std::make_shared<FrameWriter>(loop.io.get_executor(), pipe.write_end);
  const std::string blocker = std::string(capacity + 1000, 'x') + "\n";
  writer->write(blocker);
  for (int queued = 0; queued < capacity;) {
    ASSERT_EQ(ioctl(pipe.read_end, FIONREAD, &queued), 0);
    std::this_thread::sleep_for(1ms);
  }
  struct Step {
    std::string key;  // empty: a plain frame
    std::string frame;
    bool final = false;
  };
  const std::vector<Step> steps = {
      {"a", "a1\n"},       {"", "answer\n"}, {"b", "b1\n"},       {"a", "a2\n"},
      {"a", "a3\n", true}, {"a", "a4\n"},    {"b", "b2\n", true}, {"a", "a5\n"},
  };
  for (const Step& step : steps) {
    if (step.key.empty())
      writer->write(step.frame);
    else
      writer->write_report(step.key, step.frame, step.final);
  }
  const std::string expected = blocker + "answer\na3\nb2\na5\n";
  EXPECT_EQ(writer->backlog().bytes, expected.size());
  std::string collected;
  char buffer[65536];
  while (collected.size() < expected.size()) {
    ssize_t got = read(pipe.read_end, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    collected.append(buffer, got);
  }
  EXPECT_EQ(collected, expected);
}

// The first frame the host no longer takes is reported once, whichever
// thread handed it in; frames after it are dropped quietly.
TEST(FrameWriter, AGoneHostIsReportedOnce) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  close(pipe.read_end), pipe.read_end = -1;
  // As the core does: a write to a host that has gone fails instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  Loop loop;
  auto writer = std::make_shared<FrameWriter>(loop.io.get_executor(), pipe.write_end);
  std::atomic<int> reports{0};
  writer->on_broken([&] { ++reports; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&writer] {
      for (int i = 0; i < 100; ++i) writer->write("{\"lost\":true}\n");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(all_out(*writer));
  EXPECT_EQ(reports, 1);
}

// At the process's end, what waits goes out from the loop's own thread.
TEST(FrameWriter, AFlushWritesWhatWaits) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  boost::asio::io_context io;  // never run: the flush alone writes
  auto writer = std::make_shared<FrameWriter>(io.get_executor(), pipe.write_end);
  writer->write("one\n");
  writer->write_report("job", "two\n", false);
  writer->flush(std::chrono::seconds(5));
  EXPECT_EQ(writer->backlog().frames, 0u);
  io.poll();  // the write the frames had asked for finds nothing left
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), "one\ntwo\n");
}

}  // namespace
}  // namespace rpc
