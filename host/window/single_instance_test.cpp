// One host per data directory: the hand-over to the running copy, a crashed
// copy's leftovers, and the private folder.

#include "platform/web_view/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::web::HandOver;
using platform::web::SingleInstance;

// Runs the default main context until `done` or the patience runs out.
template <class F>
bool iterate_until(F done, std::chrono::seconds patience = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

TEST(SingleInstance, ASecondCopyHandsItsArgumentsToTheFirst) {
  test_support::TempDir home;
  fs::path folder = home / "quon-host";
  auto first = SingleInstance::acquire(folder.string(), {});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  std::optional<HandOver> received;
  (*first)->listen([&](HandOver hand_over) { received = std::move(hand_over); });

  // The second copy is another process, as it would be.
  pid_t child = ::fork();
  if (child == 0) {
    auto second = SingleInstance::acquire(
        folder.string(), {.arguments = {"--launch-offline", "id 1", "ü"}, .working_folder = "/w"});
    ::_exit(second && !*second ? 0 : 1);
  }
  ASSERT_TRUE(iterate_until([&] { return received.has_value(); }));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(received->working_folder, "/w");
  EXPECT_EQ(received->arguments, (std::vector<std::string>{"--launch-offline", "id 1", "ü"}));
}

TEST(SingleInstance, ACrashedCopyNeverBlocksTheNextStart) {
  test_support::TempDir home;
  fs::path folder = home / "quon-host";
  pid_t child = ::fork();
  if (child == 0) {
    auto held = SingleInstance::acquire(folder.string(), {});
    ::_exit(held && *held ? 9 : 1);  // ends without cleaning up, its socket file stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 9);
  ASSERT_TRUE(fs::exists(folder / "instance.sock"));

  auto next = SingleInstance::acquire(folder.string(), {});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(*next);
}

TEST(SingleInstance, AFolderThatIsNotOursIsRefused) {
  test_support::TempDir home;
  fs::create_directories(home / "real");
  fs::create_symlink(home / "real", home / "quon-host");
  auto through_link = SingleInstance::acquire((home / "quon-host").string(), {});
  EXPECT_FALSE(through_link);
}

}  // namespace
