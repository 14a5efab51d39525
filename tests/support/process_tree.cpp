/*
 * Reads /proc afresh on each call and keeps no state, so each answer is a snapshot that may be out
 * of date once returned. tree_of repeats children_of downwards, and process_running compares the
 * program of each process found that way. exit_of and left_behind poll through wait_until and
 * collect with waitpid, so they work only for children of the calling process.
 */
#include "tests/support/process_tree.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  // The condition is tested before the clock, so one that already holds succeeds even with no
  // patience at all.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string exe_of(pid_t pid) {
  std::error_code error;
  // The error code keeps a vanished process from throwing; the link then reads as an empty path.
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The parent is the second field after the command's closing parenthesis.
    auto close = stat.rfind(')');
    // A process that ended after the listing gives an empty text and is skipped here.
    if (close == std::string::npos) continue;
    // Searching from the end copes with parentheses in the command: "12 (a) b) S 7" leaves " S 7",
    // so the parent is 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<pid_t> tree_of(pid_t pid) {
  std::vector<pid_t> all{pid};
  // The vector grows while it is walked, which visits the tree level by level; an index stays
  // valid when push_back moves the elements.
  for (std::size_t i = 0; i < all.size(); ++i)
    for (pid_t child : children_of(all[i])) all.push_back(child);
  return all;
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  // The state letter follows the parenthesis and one space.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::optional<pid_t> process_running(pid_t root, const fs::path& program) {
  for (pid_t pid : tree_of(root))
    if (exe_of(pid) == program.string()) return pid;
  return std::nullopt;
}

std::optional<int> exit_of(pid_t pid, std::chrono::milliseconds patience) {
  std::optional<int> status;
  wait_until(
      [&] {
        int raw = 0;
        // Zero means still running and -1 no such child, for instance one already collected; both
        // are polled until patience ends and leave the result empty.
        if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
        // A child ended by signal 9 gives 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      patience);
  return status;
}

std::vector<std::string> left_behind(std::chrono::milliseconds patience,
                                     const std::vector<pid_t>& before) {
  auto since = [&] {
    std::vector<pid_t> found;
    for (pid_t pid : children_of(::getpid()))
      if (std::find(before.begin(), before.end(), pid) == before.end()) found.push_back(pid);
    return found;
  };
  std::vector<std::string> left;
  wait_until(
      [&] {
        // Collecting comes before the second look, or dead children would still be listed as
        // zombies.
        for (pid_t pid : since()) (void)::waitpid(pid, nullptr, WNOHANG);
        return since().empty();
      },
      patience);
  // The name is read before the kill, while the exe link still resolves.
  for (pid_t pid : since()) {
    left.push_back(exe_of(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return left;
}

}  // namespace test_support
