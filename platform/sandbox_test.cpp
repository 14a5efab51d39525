/*
 * Checks the sandbox from two sides: the first test compares the argument list built from a
 * profile word for word, and the others start real programs under a profile and judge them by what
 * they print, and in some cases by exit status or what is left on disk. Those programs go through
 * run(), which spawns the child, drains its output and then reaps it. The host must therefore be
 * able to start confined children and have the shell, env and python3 at the paths used here.
 */
#include "platform/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A status of -1 stands for a failed spawn as well as for an end by signal; after a failed spawn
// `out` carries the error code, so a mismatch shows it.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs `program` confined, its output read to the end.
Ran run(const SandboxProfile& profile, std::string program, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  SpawnRequest request{.program = std::move(program),
                       .arguments = std::move(args),
                       .environment_changes = std::move(env),
                       .standard_output = StandardStream::pipe(),
                       .standard_error = StandardStream::inherited(),
                       .own_process_group = true};
  // Standard input is not named above and so stays the null device. Standard error is shared,
  // which puts a child's complaints in the test log and keeps them out of `out`.
  auto spawned = spawn_sandboxed(profile, request);
  if (!spawned) return {-1, "spawn failed: " + std::to_string(spawned.error().code)};
  Ran ran;
  char chunk[4096];
  // Drained before the reap: a child that fills the pipe blocks in its write and would never end
  // if it were waited for first.
  for (ssize_t got; (got = ::read(spawned->standard_output.get(), chunk, sizeof chunk)) > 0;)
    ran.out.append(chunk, static_cast<std::size_t>(got));
  auto status = reap(spawned->pid);
  ran.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return ran;
}

TEST(Sandbox, TheArgumentsConfineToTheProfile) {
  SandboxProfile profile{.readable = {"/srv/data"},
                         .writable = "/srv/work",
                         .hidden_trees = {"/srv/data/skins"},
                         .hidden_files = {"/srv/data/a.pem"},
                         .network = false};
  // The list is compared whole, since the order of mounts matters: a later mount covers an earlier
  // one at the same place.
  std::vector<std::string> expected = {"--unshare-all", "--die-with-parent", "--new-session"};
  for (const fs::path& tree : system_trees()) {
    // The link test comes first because fs::exists follows links: a tree that links to usr/bin is
    // expected as --symlink with that target, not as a bind.
    if (fs::is_symlink(tree))
      expected.insert(expected.end(),
                      {"--symlink", fs::read_symlink(tree).string(), tree.string()});
    else if (fs::exists(tree))
      expected.insert(expected.end(), {"--ro-bind", tree.string(), tree.string()});
  }
  // The hidden paths follow the bind of /srv/data that contains them, or that bind would cover
  // them again. The root turns read-only after the last mount, and the descriptor passed to the
  // call, 5, ends the list.
  expected.insert(expected.end(), {"--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc",
                                   "--ro-bind",
                                   "/srv/data",
                                   "/srv/data",
                                   "--bind",
                                   "/srv/work",
                                   "/srv/work",
                                   "--tmpfs",
                                   "/srv/data/skins",
                                   "--remount-ro",
                                   "/srv/data/skins",
                                   "--ro-bind",
                                   "/dev/null",
                                   "/srv/data/a.pem",
                                   "--remount-ro",
                                   "/",
                                   "--seccomp",
                                   "5"});
  EXPECT_EQ(sandbox_arguments(profile, 5), expected);

  // With the network on, --share-net has to follow --unshare-all directly. With descriptor -1 the
  // list ends at "/", so no --seccomp pair was added.
  profile.network = true;
  std::vector<std::string> shared = sandbox_arguments(profile, -1);
  EXPECT_EQ(std::vector<std::string>(shared.begin(), shared.begin() + 3),
            (std::vector<std::string>{"--unshare-all", "--share-net", "--die-with-parent"}));
  EXPECT_EQ(shared.back(), "/");
}

TEST(Sandbox, AReadOnlyRunReadsButChangesNothingAndSeesNoHiddenContent) {
  TempDir root;
  write_file(root / "state.json", "{}");
  write_file(root / "skins/a.png", "png");
  write_file(root / "keys/server.pem", "secret");
  SandboxProfile profile{.readable = {root.path()},
                         .hidden_trees = {root / "skins"},
                         .hidden_files = {root / "keys/server.pem"}};
  const std::string r = root.path().string();
  // The commands are joined with ';', so one failing does not stop the next. The hidden key prints
  // nothing and the hidden folder lists nothing, which leaves "{}" and the refused touch.
  Ran ran = run(profile, "/bin/sh",
                {"-c", "cat '" + r + "/state.json'; echo; cat '" + r + "/keys/server.pem'; ls '" +
                           r + "/skins'; touch '" + r + "/x' 2>/dev/null || echo refused"});
  EXPECT_EQ(ran.out, "{}\nrefused\n");
  EXPECT_EQ(ran.status, 0);
  EXPECT_FALSE(fs::exists(root / "x"));
}

TEST(Sandbox, TheEnvironmentIsExactlyTheVariablesGiven) {
  Ran ran = run({}, "/usr/bin/env", {}, {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nowhere"}});
  // Compared exactly, so a variable leaking in from the test's own environment fails it, and so
  // does a changed order.
  EXPECT_EQ(ran.out, "PATH=/usr/bin:/bin\nHOME=/nowhere\n");
}

TEST(Sandbox, AWriteRunChangesOnlyItsTreeAndMakesNoHardLinks) {
  TempDir root;
  const std::string r = root.path().string();
  SandboxProfile profile{.writable = root.path()};
  // The steps are chained with &&, and each expected refusal becomes a success through its `||
  // echo`. A link that did work would leave "no-link" out of the output.
  Ran ran = run(profile, "/bin/sh",
                {"-c", "echo hi > '" + r +
                           "/f' && (touch /tmp/outside-$$ 2>/dev/null || echo no-tmp) && "
                           "(ln '" +
                           r + "/f' '" + r +
                           "/g' 2>/dev/null || echo no-link) && "
                           "ln -s f '" +
                           r + "/s' && echo done"});
  EXPECT_EQ(ran.out, "no-tmp\nno-link\ndone\n");
  EXPECT_EQ(read_file(root / "f"), "hi\n");
  EXPECT_FALSE(fs::exists(root / "g"));
  EXPECT_TRUE(fs::is_symlink(root / "s"));
}

TEST(Sandbox, TheHostsLoopbackIsReachableOnlyWithTheNetwork) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back for the
  // script.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing accepts: the kernel completes connections to a listening socket by itself, so the test
  // needs no second thread.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string code = "import socket\ntry:\n socket.create_connection(('127.0.0.1', " +
                           std::to_string(ntohs(address.sin_port)) +
                           "), 2)\n print('reached')\nexcept OSError:\n print('unreachable')\n";
  // The same script runs twice against the same listener; the second run shows that the listener
  // does answer, so the first one's failure comes from the profile.
  EXPECT_EQ(run({.network = false}, "/usr/bin/python3", {"-c", code}).out, "unreachable\n");
  EXPECT_EQ(run({.network = true}, "/usr/bin/python3", {"-c", code}).out, "reached\n");
  ::close(listener);
}

}  // namespace
}  // namespace platform
