/*
 * Runs small programs through spawn and compares their output and exit status with what the
 * request asked for. Most requests come from shell(), are adjusted by with() and go through run(),
 * which spawns, feeds the input, drains the output and reaps, in that order. Several tests read
 * /proc and so need Linux. The tests share one process, so those that change its environment or
 * signal state undo that afterwards. The last test covers the pipe and write helpers on their own.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/web_engine_options.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using platform::StandardStream;

namespace {

// Returns at the end of the stream or at an error alike. The end comes only when the last copy of
// the write end is closed, in the child and in this process.
std::string read_to_end(platform::FileDescriptor& fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = platform::retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Standard input and error stay the null device, so a shell's complaints are lost and only the
// output and status tell. Arguments appended after the command become $0, $1 and so on.
platform::SpawnRequest shell(std::string command) {
  return {.program = "sh",
          .arguments = {"-c", std::move(command)},
          .standard_output = StandardStream::pipe()};
}

// The pid outlives the process here only as a number, for the process group test to compare with.
// A status of -1 means a failed spawn or an end by signal.
struct Run {
  std::string output;
  int status = -1;
  pid_t pid = 0;
};

// Runs the request to its end, feeding `input` to a piped standard input.
Run run(const platform::SpawnRequest& request, std::string_view input = {}) {
  auto spawned = platform::spawn(request);
  if (!spawned) {
    // A non-fatal failure, as the fatal assertions return without a value and so cannot be used in
    // a function that returns one.
    ADD_FAILURE() << "spawn failed: " << spawned.error().text();
    return {};
  }
  if (spawned->standard_input.valid()) {
    EXPECT_TRUE(platform::write_all(spawned->standard_input.get(), input));
    // Closing the pipe is what ends the input: without it `cat` would wait for more, and the
    // reading below for `cat`. The input is written whole before any output is read, so it has to
    // stay small enough for the pipes.
    spawned->standard_input.reset();
  }
  Run done;
  done.pid = spawned->pid;
  if (spawned->standard_output.valid()) done.output = read_to_end(spawned->standard_output);
  auto status = platform::reap(spawned->pid);
  done.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return done;
}

// Takes its own copy of the request, adjusts it and hands it back, so that a case can be built
// within one expression.
template <class F>
platform::SpawnRequest with(platform::SpawnRequest request, F adjust) {
  adjust(request);
  return request;
}

// A signal set of /proc/PID/status, without the real-time signals below
// SIGRTMIN that the C library keeps for itself (and sets up in every child).
std::uint64_t signal_set(const std::string& status, std::string_view key) {
  auto at = status.find(std::string(key) + ":");
  // A missing key gives all bits set, so a comparison with 0 fails instead of passing by accident.
  if (at == std::string::npos) return ~0ull;
  std::uint64_t set = std::stoull(status.substr(at + key.size() + 1), nullptr, 16);
  // Signal n is bit n - 1. Where SIGRTMIN is 34, this clears bits 31 and 32, for signals 32 and
  // 33.
  for (int signal = 32; signal < SIGRTMIN; ++signal) set &= ~(1ull << (signal - 1));
  return set;
}

TEST(Spawn, TheChildGetsWhatTheRequestSays) {
  test_support::TempDir dir;
  setenv("KESTROVE_SPAWN_KEPT", "kept", 1);
  setenv("KESTROVE_SPAWN_REMOVED", "gone", 1);
  // Changes this process's own environment, so that the case on the engine's options shows the
  // child losing them.
  platform::set_web_engine_options();
  struct Case {
    std::string name;
    platform::SpawnRequest request;
    std::string input, expected;
  };
  const std::vector<Case> cases = {
      {"arguments stay whole",
       with(shell("printf '%s|' \"$0\" \"$1\""),
            [](auto& r) {
              // "a b" becomes $0 and "*" becomes $1. Had a shell read them on the way, the first
              // would be split and the second could expand to file names.
              r.arguments.insert(r.arguments.end(), {"a b", "*"});
            }),
       "", "a b|*|"},
      {"environment changes",
       with(shell("echo \"$KESTROVE_SPAWN_KEPT.${KESTROVE_SPAWN_REMOVED-unset}.$NEW\""),
            [](auto& r) {
              // The `-unset` form prints its word only for a variable that is absent, so one
              // merely set to nothing would not pass as removed.
              r.environment_changes = {{"KESTROVE_SPAWN_REMOVED", std::nullopt}, {"NEW", "set"}};
            }),
       "", "kept.unset.set\n"},
      {"the web engine's options stay ours", shell("echo \"${JSC_useJIT-unset}\""), "", "unset\n"},
      {"working folder", with(shell("pwd"), [&](auto& r) { r.working_dir = dir.path(); }), "",
       fs::canonical(dir.path()).string() + "\n"},
      {"standard input is the null device by default", shell("cat; echo end"), "", "end\n"},
      {"standard input from a pipe",
       with(shell("cat"), [](auto& r) { r.standard_input = StandardStream::pipe(); }),
       "fed through", "fed through"},
      {"standard error kept apart", shell("echo out; echo err >&2"), "", "out\n"},
  };
  for (const auto& c : cases) {
    auto done = run(c.request, c.input);
    EXPECT_EQ(done.output, c.expected) << c.name;
    EXPECT_EQ(done.status, 0) << c.name;
  }
  unsetenv("KESTROVE_SPAWN_KEPT");
  unsetenv("KESTROVE_SPAWN_REMOVED");
  for (const auto& option : platform::kWebEngineOptions)
    unsetenv(std::string(option.first).c_str());
}

TEST(Spawn, OutputCanGoToAFile) {
  test_support::TempDir dir;
  test_support::write_file(dir / "log", "before\n");
  // Both streams open the same file separately. Appending keeps "err" from overwriting "out", and
  // the text already there shows that the file is not truncated.
  auto done = run(with(shell("echo out; echo err >&2"), [&](auto& r) {
    r.standard_output = StandardStream::to_file(dir / "log");
    r.standard_error = StandardStream::to_file(dir / "log");
  }));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(test_support::read_file(dir / "log"), "before\nout\nerr\n");
}

// What the core ignores, blocks or leaves open is none of the child's business.
TEST(Spawn, TheChildStartsCleanWhateverTheCoreHolds) {
  struct sigaction ignore {
  }, previous{};
  // An ignored signal would pass through exec to the child, so the child's SigIgn set shows
  // whether it was reset.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);

  // The child reports on itself, and the signal state is put back before the checks on its output
  // begin.
  auto done = run(shell("cat /proc/self/status; ls /proc/self/fd"));
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  EXPECT_EQ(signal_set(done.output, "SigIgn"), 0u);
  EXPECT_EQ(signal_set(done.output, "SigBlk"), 0u);
  // ls itself holds one descriptor for the folder it lists.
  std::string descriptors = done.output.substr(done.output.find("\n0\n") + 1);
  // The listing starts at the line "0", after the status text. A leaked descriptor would add a
  // line.
  EXPECT_EQ(descriptors, "0\n1\n2\n3\n");
}

TEST(Spawn, NamedDescriptorsAreKeptInOrderAndNoOthers) {
  test_support::TempDir dir;
  const fs::path first = dir / "first", second = dir / "second";
  platform::FileDescriptor a(::open(first.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  platform::FileDescriptor b(::open(second.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  platform::FileDescriptor other(::open("/dev/null", O_RDONLY));  // no close-on-exec
  ASSERT_TRUE(a.valid() && b.valid() && other.valid());
  // The later-opened one first: it must not land on the other before that one moves.
  auto done = run(with(shell("readlink /proc/self/fd/3 /proc/self/fd/4; ls /proc/self/fd"),
                       [&](platform::SpawnRequest& request) {
                         // If `a` were 3 and `b` 4, moving `b` straight onto 3 would overwrite `a`
                         // before it reached 4.
                         request.inherited_descriptors = {b.get(), a.get()};
                       }));
  // Descriptor 3 names the second file and 4 the first, as requested; 5 is the folder ls has open,
  // and `other` does not appear.
  EXPECT_EQ(done.output, second.string() + "\n" + first.string() + "\n0\n1\n2\n3\n4\n5\n");
  EXPECT_EQ(::fcntl(a.get(), F_GETFD), FD_CLOEXEC);  // the core's own stay as they were
}

TEST(Spawn, AnOwnProcessGroupIsLedByTheChild) {
  for (bool own : {false, true}) {
    // Runs `cut` without a shell, so that /proc/self is the spawned process itself. The fifth
    // field, split at spaces, is its process group.
    auto done = run({.program = "cut",
                     .arguments = {"-d ", "-f5", "/proc/self/stat"},
                     .standard_output = StandardStream::pipe(),
                     .own_process_group = own});
    const pid_t expected_group = own ? done.pid : ::getpgrp();
    EXPECT_EQ(done.output, std::to_string(expected_group) + "\n") << own;
  }
}

TEST(Spawn, AProgramThatCannotStartIsTheSystemsError) {
  test_support::TempDir dir;
  // The path and the bare name take the two different spawn calls, and both must report the same
  // error.
  for (const std::string& program :
       {(dir / "missing").string(), std::string("kestrove-no-such-tool")}) {
    auto spawned = platform::spawn({.program = program});
    ASSERT_FALSE(spawned) << program;
    EXPECT_EQ(spawned.error().code, ENOENT) << program;
  }
}

TEST(FileDescriptor, WriteAllCarriesMoreThanAPipeHoldsAtOnce) {
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_NE(::fcntl(pipe->read_end.get(), F_GETFD) & FD_CLOEXEC, 0);
  // 1,048,576 bytes, where a Linux pipe holds 65,536 by default: the write blocks midway unless
  // the thread reads alongside it.
  const std::string bytes(1 << 20, 'k');
  std::string received;
  std::thread reader([&] { received = read_to_end(pipe->read_end); });
  EXPECT_TRUE(platform::write_all(pipe->write_end.get(), bytes));
  // The reader returns only once the write end is closed, so this has to come before the join.
  EXPECT_TRUE(pipe->write_end.close());
  reader.join();
  EXPECT_EQ(received, bytes);
  EXPECT_FALSE(platform::write_all(pipe->write_end.get(), "x"));
  // errno is read right after the failed write, before another call can change it.
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
