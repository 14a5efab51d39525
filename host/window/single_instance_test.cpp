// One host per data directory: the hand-over to the running copy, a crashed
// copy's leftovers, and the private folder.

#include "platform/web_view/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.h"

namespace window {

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

// A peer of the same user that sends one byte every 0.9 s never finishes its
// hand-over; it is dropped after a second, the main loop keeps its pace the
// whole time, and a real second copy is heard meanwhile.
TEST(SingleInstance, ATricklingPeerIsDroppedWithoutHoldingTheMainLoop) {
  using namespace std::chrono;
  test_support::TempDir home;
  fs::path folder = home / "quon-host";
  auto first = SingleInstance::acquire(folder.string(), {});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  std::optional<HandOver> received;
  (*first)->listen([&](HandOver hand_over) { received = std::move(hand_over); });

  // A GLib timeout every 50 ms: the longest gap between two ticks is how long
  // the main loop was held.
  struct Ticks {
    steady_clock::time_point last = steady_clock::now();
    steady_clock::duration longest{};
  } ticks;
  guint ticker = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* ticks = static_cast<Ticks*>(data);
        auto now = steady_clock::now();
        ticks->longest = std::max(ticks->longest, now - ticks->last);
        ticks->last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);

  int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (folder / "instance.sock").string();
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  auto connected = steady_clock::now();
  std::atomic<bool> trickle_done = false;
  std::optional<steady_clock::duration> dropped_after;
  std::thread trickler([&] {
    // Bounded so that a listener that never drops it still lets the test end.
    for (int sent = 0; sent < 8; ++sent) {
      if (::send(peer, "x", 1, MSG_NOSIGNAL) != 1) break;
      pollfd wait{.fd = peer, .events = POLLIN, .revents = 0};
      if (::poll(&wait, 1, 900) > 0) {  // readable here means the listener closed it
        dropped_after = steady_clock::now() - connected;
        break;
      }
    }
    trickle_done = true;
  });

  // A real second copy arriving while the trickler is held is handed over.
  std::thread second([&] {
    std::this_thread::sleep_for(milliseconds(200));
    auto copy = SingleInstance::acquire(
        folder.string(), {.arguments = {"--launch-offline"}, .working_folder = "/w"});
    EXPECT_TRUE(copy && !*copy);
  });
  ASSERT_TRUE(iterate_until([&] { return trickle_done.load() && received.has_value(); }));
  trickler.join();
  second.join();
  g_source_remove(ticker);
  ::close(peer);

  ASSERT_TRUE(dropped_after.has_value()) << "the trickling peer was never dropped";
  EXPECT_GE(*dropped_after, milliseconds(900));
  // Loose bounds for a loaded machine; the hand-over read as it was held the
  // loop for the whole trickle, over seven seconds.
  EXPECT_LT(*dropped_after, milliseconds(2500));
  EXPECT_LT(ticks.longest, milliseconds(800));
  EXPECT_EQ(received->arguments, (std::vector<std::string>{"--launch-offline"}));
}

}  // namespace

}  // namespace window
