// The close and exit sequence as one table: each row is a start (update
// busy or not, the core idle or not, sessions that stop or not, a save that
// works or not), the requests that arrive, and what the program then did.

#include "core/legacy/door/exit_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/base/owned_tasks.h"
#include "core/base/runtime.h"
#include "core/base/stop_signal.h"
#include "core/services/update_runtime.h"

namespace legacy::door {
namespace {

namespace asio = boost::asio;

// The window module as the program sees it; posted work runs when the test
// lets the main loop turn.
class FakeShell final : public legacy::shell::Shell {
 public:
  // There is no loop of its own: the test drives the queue through turn().
  int run() override { return 0; }
  // Records the code and carries on, so a row can send more requests after the first exit and see
  // each one arrive.
  void request_exit(int code) override { exits.push_back(code); }
  // Queued and never run in place, so a sequence's final request waits for the next turn, as it
  // would behind a real main loop.
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }
  bool on_main_thread() const override { return true; }
  void emit(std::string, std::string) override {}
  void window_operation(std::string_view, legacy::shell::WindowOperation) override {}
  void* native_window(std::string_view) override { return nullptr; }
  // Holds the callback back, which leaves the question open until the row's answer step; closes
  // that arrive meanwhile meet asking_ still set.
  void ask(legacy::shell::Question question, std::function<void(int)> choose) override {
    questions.push_back(question);
    pending_answer = std::move(choose);
  }
  void show_message(std::string title, std::string text, std::string button) override {
    messages.push_back({std::move(title), std::move(text), std::move(button)});
  }

  // Runs the oldest item and tells whether there was one. The item leaves the queue before it
  // runs, so anything it posts lines up behind what is already waiting.
  bool turn() {
    if (posted.empty()) return false;
    auto work = std::move(posted.front());
    posted.pop_front();
    work();
    return true;
  }

  std::deque<std::function<void()>> posted;
  std::vector<int> exits;
  std::vector<legacy::shell::Question> questions;
  std::function<void(int)> pending_answer;
  struct Message {
    std::string title, text, button;
  };
  std::vector<Message> messages;
};

// The defaults are the quiet start: no transfer, an idle core, no sessions and a save that works.
// A row names only what differs.
struct Start {
  bool update_busy = false;
  bool update_lock_broken = false;
  bool silent_download = false;
  bool idle = true;
  // Empty means that no session is active, so the stop is skipped altogether.
  std::vector<bool> stops;  // outcome of each stop of the sessions, in turn
  bool save_fails = false;
  bool window = true;
  std::chrono::milliseconds tasks_patience{5000};
  std::string_view language = "zh-CN";  // the pages' language
};

// `settle` lets the main loop and the runtime run until nothing is left;
// the steps of a row without it arrive while the sequence has not run yet.
enum class Step { close, exit_0, exit_1, exit_none, restart, answer_stay, answer_quit, settle };

// Serves twice: as a row's expectation and as the rig's record of what the steps did. The defaults
// mean that nothing happened, so a row with {} demands no exit, no save and an unchanged state.
// Exits, questions, messages and the exit state are read from the shell and the update runtime
// instead of the rig's record.
struct Expect {
  std::vector<int> exits;
  int sequences_saved = 0;
  int installs = 0;
  int shutdown_errors = 0;
  int questions = 0;
  int restarts = 0;
  int messages = 0;
  std::uint8_t state = services::UpdateRuntime::running;
  bool closing = false;
  bool silent_cancelled = false;
  bool tasks_cancelled = false;
};

struct Case {
  std::string name;
  Start start;
  std::vector<Step> steps;
  Expect expect;
};

// One flow over fake steps, with an io_context that runs only when the test turns it. The steps
// capture `this`, so a rig must stay where it was built. The flow is declared last and so
// destroyed first, while the shell, the update runtime and the executor it refers to still exist.
struct Rig {
  FakeShell shell;
  services::UpdateRuntime updates;
  asio::io_context io;
  std::vector<bool> stops;
  std::size_t stop_index = 0;
  Expect seen;
  std::shared_ptr<std::atomic<bool>> silent_flag;
  // How many owned tasks were still running at the moment of the save.
  std::size_t owned_at_save = 0;
  std::optional<ExitFlow> flow;

  explicit Rig(const Start& start) : stops(start.stops) {
    // Both kinds of start put a transfer in place and differ only in its silent mark. The cancel
    // flag is kept for both, so the table can also check that a busy update's transfer was not
    // cancelled.
    if (start.update_busy || start.silent_download) {
      auto transfer = updates.transfer.lock();
      services::ActiveTransfer active;
      active.silent = start.silent_download;
      silent_flag = active.cancel;
      **transfer = active;
    }
    // Comes last, as the block above still needs a working lock.
    if (start.update_lock_broken) updates.transfer.break_for_test();
    ExitSteps steps;
    // Sessions count as active while an outcome is left. With {false, true} the first stop fails
    // and moves the index to 1, still below 2; the second succeeds and clears the list, so nothing
    // is active any more. With {false} the one failure uses up the list.
    steps.sessions_active = [this] { return stop_index < stops.size(); };
    steps.set_closing = [this](bool closing) { seen.closing = closing; };
    steps.stop_sessions = [this]() -> asio::awaitable<Result<void>> {
      bool stopped = stops[stop_index];
      if (stopped)
        stops.clear();
      else
        ++stop_index;
      if (!stopped) co_return fail("服务端仍在保存");
      co_return Result<void>{};
    };
    // Counts attempts, failed ones included, which is why the rows with a failing save still
    // expect one.
    steps.save = [this, fails = start.save_fails]() -> Result<void> {
      ++seen.sequences_saved;
      owned_at_save = base::owned_tasks_running(io.get_executor());
      if (fails) return fail("disk full");
      return {};
    };
    steps.install_prepared = [this]() -> asio::awaitable<Result<void>> {
      ++seen.installs;
      co_return Result<void>{};
    };
    steps.idle = [idle = start.idle]() -> Result<bool> { return idle; };
    steps.cancel_tasks = [this] { seen.tasks_cancelled = true; };
    // Nothing is ever left to wait for, so a confirmed quit goes on without touching its timer,
    // and settle() can carry it to the end.
    steps.tasks_left = [] { return false; };
    // Returning at all means that the restart failed, so let_through() asks the shell for status
    // 1; the restart rows therefore expect exits of {1}.
    steps.restart = [this] {
      ++seen.restarts;
      return std::string("not here");
    };
    steps.window_exists = [window = start.window] { return window; };
    steps.report = [](std::string_view) {};
    steps.shutdown_error = [this](std::string) { ++seen.shutdown_errors; };
    steps.page_language = [language = start.language] { return language; };
    steps.tasks_patience = start.tasks_patience;
    // Built here and not in the initializer list because the steps have to be filled in first.
    flow.emplace(shell, updates, io.get_executor(), std::move(steps));
  }

  // Each round runs the handlers that are ready and then one posted item, because either side can
  // give the other new work. poll() does not wait, so a sequence held up by a timer looks settled
  // here; run_until_exit() is for those. A context that ran out of work stays stopped until
  // restart(). The round limit turns an endless exchange into a failure.
  void settle() {
    for (int round = 0; round < 1000; ++round) {
      bool worked = io.poll() > 0;
      io.restart();
      // turn() stands first so that it runs even when the runtime already did something.
      worked = shell.turn() || worked;
      if (!worked) return;
    }
    FAIL() << "the sequence does not settle";
  }

  // Lets both loops turn, waits included, until the program asked to exit.
  void run_until_exit() {
    // The limit makes a sequence that never exits fail the checks that follow instead of hanging
    // the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shell.exits.empty() && std::chrono::steady_clock::now() < limit) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
      while (shell.turn()) {
      }
    }
  }
};

TEST(ExitFlow, FollowsTheStateTable) {
  using services::UpdateRuntime;
  // One row traced: for "requests after exit_allowed pass unchanged", the request without a code
  // runs the whole sequence and exits with 0. After settling, code 1 goes straight through, and
  // the close becomes another 0. That gives exits of {0, 1, 0} with a single save and a single
  // installation.
  const std::vector<Case> cases = {
      {"close when idle exits 0 after one save",
       {},
       {Step::close},
       {.exits = {0},
        .sequences_saved = 1,
        .installs = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"a busy update refuses the close", {.update_busy = true}, {Step::close, Step::exit_0}, {}},
      {"a broken updater lock does not keep the window open",
       {.update_lock_broken = true},
       {Step::close},
       {.exits = {0},
        .sequences_saved = 1,
        .installs = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"a silent download is stopped and the exit goes on",
       {.silent_download = true},
       {Step::exit_none},
       {.exits = {0},
        .sequences_saved = 1,
        .installs = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true,
        .silent_cancelled = true}},
      {"a double close starts one sequence",
       {},
       {Step::close, Step::close},
       {.exits = {0},
        .sequences_saved = 1,
        .installs = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"a failed stop keeps the application, the next close retries",
       {.stops = {false, true}},
       {Step::close, Step::settle, Step::close},
       {.exits = {0},
        .sequences_saved = 1,
        .installs = 1,
        .shutdown_errors = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"a failed stop alone leaves the state running and joins allowed",
       {.stops = {false}},
       {Step::exit_0},
       {.shutdown_errors = 1}},
      {"a failed save is reported and shown once, the exit goes on",
       {.save_fails = true},
       {Step::exit_0},
       {.exits = {0},
        .sequences_saved = 1,
        .installs = 1,
        .messages = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"without a window a failed save is not shown",
       {.save_fails = true, .window = false},
       {Step::exit_1},
       {.exits = {1},
        .sequences_saved = 1,
        .installs = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"an offline end's code 1 is the exit status",
       {},
       {Step::exit_1},
       {.exits = {1},
        .sequences_saved = 1,
        .installs = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"requests after exit_allowed pass unchanged",
       {},
       {Step::exit_none, Step::settle, Step::exit_1, Step::close},
       {.exits = {0, 1, 0},
        .sequences_saved = 1,
        .installs = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"a restart saves without installing, then starts again",
       {.update_busy = true},
       {Step::restart},
       {.exits = {1},
        .sequences_saved = 1,
        .restarts = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"a restart while exiting restarts at the sequence's end",
       {.stops = {true}},
       {Step::exit_0, Step::restart},
       {.exits = {1},
        .sequences_saved = 1,
        .installs = 1,
        .restarts = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true}},
      {"a close while the core is busy asks; staying keeps everything",
       {.idle = false},
       {Step::close, Step::close, Step::answer_stay},
       {.questions = 1}},
      {"a close while the core is busy asks; quitting cancels the tasks and exits",
       {.idle = false},
       {Step::close, Step::answer_quit},
       {.exits = {0},
        .sequences_saved = 1,
        .installs = 1,
        .questions = 1,
        .state = UpdateRuntime::exit_allowed,
        .closing = true,
        .tasks_cancelled = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so no exit state or open question carries over.
    Rig run(c.start);
    for (Step step : c.steps) {
      switch (step) {
        case Step::close:
          // False even for the close that leads to an exit: the window goes only when the main
          // loop ends.
          EXPECT_FALSE(run.flow->on_close_requested("main"));
          break;
        case Step::exit_0:
          run.flow->on_run_event(0);
          break;
        case Step::exit_1:
          run.flow->on_run_event(1);
          break;
        case Step::exit_none:
          run.flow->on_run_event(std::nullopt);
          break;
        case Step::restart:
          run.flow->on_run_event(kRestartCode);
          break;
        // The retry row depends on this: without it the second close would arrive while the first
        // sequence still held the exit, and would be dropped.
        case Step::settle:
          run.settle();
          break;
        case Step::answer_stay:
        case Step::answer_quit:
          // Stops here when no question was asked, since calling an empty std::function would
          // throw.
          ASSERT_TRUE(run.shell.pending_answer);
          // The answers are ordered stay, quit, so 1 confirms the quit and 0 keeps the
          // application.
          run.shell.pending_answer(step == Step::answer_quit ? 1 : 0);
          break;
      }
    }
    // Carries everything the steps started to its end, so the checks below see the final state and
    // not one halfway through.
    run.settle();
    EXPECT_EQ(run.shell.exits, c.expect.exits);
    EXPECT_EQ(run.seen.sequences_saved, c.expect.sequences_saved);
    EXPECT_EQ(run.seen.installs, c.expect.installs);
    EXPECT_EQ(run.seen.shutdown_errors, c.expect.shutdown_errors);
    EXPECT_EQ(run.shell.questions.size(), static_cast<std::size_t>(c.expect.questions));
    EXPECT_EQ(run.seen.restarts, c.expect.restarts);
    EXPECT_EQ(run.shell.messages.size(), static_cast<std::size_t>(c.expect.messages));
    EXPECT_EQ(run.updates.exit_state(), c.expect.state);
    EXPECT_EQ(run.seen.closing, c.expect.closing);
    EXPECT_EQ(run.seen.tasks_cancelled, c.expect.tasks_cancelled);
    // Null in rows that start without a transfer.
    if (run.silent_flag) {
      EXPECT_EQ(run.silent_flag->load(), c.expect.silent_cancelled);
    }
  }
}

// Waits far longer than any test; counts its end, cancelled or not.
asio::awaitable<void> wait_long(std::atomic<int>* ended) {
  base::OnTaskEnd count{[ended] { ++*ended; }};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  // as_tuple hands the cancellation back as an error value instead of throwing it, so the
  // coroutine simply runs to its end.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Ignores the stop: its blocking step runs until `gate` opens.
asio::awaitable<void> held(std::shared_future<void> gate, std::atomic<int>* ended) {
  base::OnTaskEnd count{[ended] { ++*ended; }};
  // Waiting on the gate has no point at which a cancellation could take effect, so only the test
  // can end this task.
  auto work = [gate] { gate.wait(); };
  co_await base::blocking(std::move(work));
}

// The runtime's owned tasks are stopped before the save: one waiting is
// cancelled there and has ended when the save runs; one that ignores the
// stop is given up on at the patience, and the exit goes on.
TEST(ExitFlow, StopsTheOwnedTasksBeforeTheSave) {
  // Both rounds keep one cancellable task waiting; the second adds the one that holds out, to show
  // that it delays the save only as long as the patience.
  for (bool one_ignores : {false, true}) {
    SCOPED_TRACE(one_ignores ? "one task ignores the stop" : "every task stops");
    // Long enough that a loaded machine never takes it for the stop being
    // ignored; the task that does ignore it costs the test this much.
    Rig run(Start{.tasks_patience = std::chrono::seconds(2)});
    std::atomic<int> waiting_ended = 0, held_ended = 0;
    std::promise<void> release;
    base::spawn_owned(run.io.get_executor(), wait_long(&waiting_ended));
    if (one_ignores)
      base::spawn_owned(run.io.get_executor(), held(release.get_future().share(), &held_ended));
    // Gives the spawned tasks time to start and reach their waits, so that the stop meets running
    // tasks; the check below makes sure none has ended by itself.
    run.io.run_for(std::chrono::milliseconds(20));
    run.io.restart();
    ASSERT_EQ(waiting_ended, 0);

    run.flow->on_run_event(0);
    // Not settle(): giving up on the held task takes real time on a timer, which polling alone
    // would not wait for.
    run.run_until_exit();
    EXPECT_EQ(run.shell.exits, std::vector<int>{0});
    EXPECT_EQ(run.seen.sequences_saved, 1);
    EXPECT_EQ(run.seen.installs, 1);
    EXPECT_EQ(waiting_ended, 1);
    // With a task that holds out, the save runs beside that one task; otherwise every owned task
    // is gone by then.
    EXPECT_EQ(run.owned_at_save, one_ignores ? 1u : 0u);
    // Still 0 after the exit was requested, so the sequence did not wait for the held task to
    // finish.
    EXPECT_EQ(held_ended, 0);

    // Opens the gate and lets the held task finish before the round ends. The counters are
    // declared after the rig and destroyed before it, so no task may still be around to count into
    // them. In the round without a held task nobody waits on the promise, and setting it has no
    // effect.
    release.set_value();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (base::owned_tasks_running(run.io.get_executor()) != 0 &&
           std::chrono::steady_clock::now() < limit) {
      if (run.io.stopped()) run.io.restart();
      run.io.run_one_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(held_ended, one_ignores ? 1 : 0);
  }
}

// The question, and the message of a save that failed on the way out.
TEST(ExitFlow, AsksWithTheDesktopHostsTextsInThePagesLanguage) {
  // One row for each language, with the texts written out in full, so a change of wording has to
  // be made here too. The answers are listed in the order the choice index relies on.
  struct Case {
    std::string_view language;
    std::string title;
    std::vector<std::string> answers;
    std::string save_failed;
    std::string got_it;
  };
  const Case cases[] = {
      {"zh-CN", "退出 Kestrove", {"取消", "退出"}, "退出前没能保存启动器的状态", "知道了"},
      {"en",
       "Quit Kestrove",
       {"Cancel", "Quit"},
       "The launcher's state could not be saved before quitting",
       "OK"},
      {"ru",
       "Выход из Kestrove",
       {"Отмена", "Выйти"},
       "Не удалось сохранить состояние лаунчера перед выходом",
       "Понятно"},
  };
  for (const Case& c : cases) {
    // A core that is not idle is what makes the close ask.
    Rig run(Start{.idle = false, .language = c.language});
    run.flow->on_close_requested("main");
    // An assertion and not an expectation, because the lines below index the first question.
    ASSERT_EQ(run.shell.questions.size(), 1u) << c.language;
    EXPECT_EQ(run.shell.questions[0].title, c.title);
    EXPECT_EQ(run.shell.questions[0].answers, c.answers);
    // The detail comes in the same language: no Chinese in an English or
    // Russian question.
    if (c.language != "zh-CN") {
      EXPECT_EQ(run.shell.questions[0].text.find("游戏"), std::string::npos)
          << run.shell.questions[0].text;
    }

    // A second rig, since the first is left with its question open. The request goes to
    // on_run_event() directly, which does not look at idleness, so no question comes before the
    // failed save.
    Rig failing(Start{.save_fails = true, .language = c.language});
    failing.flow->on_run_event(0);
    // The message is shown from inside the sequence, so it exists only after the runtime has
    // turned.
    failing.settle();
    ASSERT_EQ(failing.shell.messages.size(), 1u) << c.language;
    EXPECT_EQ(failing.shell.messages[0].title, c.save_failed);
    EXPECT_EQ(failing.shell.messages[0].text, "disk full");  // the failure as it came
    EXPECT_EQ(failing.shell.messages[0].button, c.got_it);
  }
}

}  // namespace
}  // namespace legacy::door
