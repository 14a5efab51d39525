/*
 * Starts the game, waits for its end on a separate thread, and collects or kills it. The process
 * id from spawn_game is what the other functions work on. wait_for_end leaves the ended child in
 * place, so reap has to follow it, while kill_and_collect needs no second call.
 */
#include "core/game/launch/game_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "platform/spawn.h"

namespace game::launch {

Result<SpawnedGame> spawn_game(const GameCommand& command, int mark) {
  auto spawned = platform::spawn(
      {.program = command.program,
       .arguments = command.arguments,
       .environment_changes = command.environment_changes,
       .working_dir = command.working_dir,
       .standard_output = platform::StandardStream::pipe(),
       .standard_error = platform::StandardStream::pipe(),
       .inherited_descriptors = mark >= 0 ? std::vector<int>{mark} : std::vector<int>{},
       .own_process_group = true});
  if (!spawned) return fail(base::os_error_text(spawned.error().code));
  return SpawnedGame{spawned->pid, std::move(spawned->standard_output),
                     std::move(spawned->standard_error)};
}

boost::asio::awaitable<ProcessEnd> wait_for_end(pid_t pid) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ProcessEnd)>(
      [pid](auto handler) {
        // The result is posted to the awaiting coroutine's executor, so the coroutine does not
        // resume on the waiting thread.
        auto executor = boost::asio::get_associated_executor(handler);
        // A game runs for hours: it gets a waiting thread of its own rather
        // than a thread of the runtime or of the blocking pool.
        std::thread([pid, handler = std::move(handler), executor]() mutable {
          siginfo_t info{};
          // Keeps its initial wait_failed when waitid fails or reports neither an exit nor a death
          // by signal.
          ProcessEnd end;
          const int result = platform::retry_on_eintr(
              [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
          if (result == 0 && info.si_code == CLD_EXITED) {
            end = {ProcessEnd::Kind::exited, info.si_status};
          } else if (result == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
            end = {ProcessEnd::Kind::signalled, info.si_status};
          }
          boost::asio::post(
              executor, [handler = std::move(handler), end]() mutable { std::move(handler)(end); });
        }).detach();
      },
      boost::asio::use_awaitable);
}

void reap(pid_t pid) {
  (void)platform::reap(pid);
}

// Needs a process id that spawn_game returned: negated it names the group the game leads, and with
// 0 kill would hit the caller's own group.
void kill_and_collect(pid_t pid) {
  ::kill(-pid, SIGKILL);
  platform::reap_in_background(pid);
}

}  // namespace game::launch
