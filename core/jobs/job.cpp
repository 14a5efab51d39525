#include "core/jobs/job.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/base/owned_tasks.h"
#include "core/base/stop_signal.h"
#include "core/jobs/tasks.h"
#include "core/state/app.h"

namespace asio = boost::asio;

namespace jobs {
namespace {

// Resumes one waiting task once, from any thread; fired before the wait,
// the wait returns at once.
class Wake {
 public:
  void fire() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return;
      fired_ = true;
      resume = std::move(resume_);
    }
    if (resume) resume();
  }

  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [executor, held] {
            asio::post(executor, std::move(*held));
          };
          std::unique_lock lock(mutex_);
          if (!fired_) {
            resume_ = std::move(resume);
            return;
          }
          lock.unlock();
          resume();
        },
        asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> resume_;
};

// The operation lock's waiter, shared with the task that waits for it: the
// semaphore cannot take a waiter back, so a job that gave up leaves this
// behind, and it hands the lock straight on when its turn comes.
struct LockRace {
  std::mutex mutex;
  std::optional<base::AsyncMutex::Guard> guard;
  bool abandoned = false;
  Wake decided;
};

// Parameters by value: this task outlives the one that started it.
asio::awaitable<void> take_lock(std::shared_ptr<LockRace> race, base::AsyncMutex* lock) {
  base::AsyncMutex::Guard held = co_await lock->lock();
  {
    std::lock_guard hold(race->mutex);
    if (race->abandoned) co_return;  // the lock goes now
    race->guard = std::move(held);
  }
  race->decided.fire();
}

// What a batch's workers share; they and the watcher run on the awaiting
// task's executor, one handler at a time, so the counters need no lock.
struct Batch {
  explicit Batch(const asio::any_io_executor& executor)
      : watch(executor, asio::steady_timer::time_point::max()) {}
  std::size_t next = 0;
  std::size_t running = 0;
  std::optional<std::string> first_error;
  bool raised_stop = false;  // the batch itself raised `stop`
  bool halted = false;       // the awaiting task was cancelled: no item starts
  bool finished = false;     // every worker has ended
  asio::steady_timer watch;  // the watcher's wait
};

// One of a batch's workers: it takes the next item until none is left, the
// batch is halted or `stop` is raised.
asio::awaitable<void> run_worker(std::shared_ptr<Batch> batch, const ItemWork* work,
                                 std::size_t count, base::CancelFlag stop,
                                 std::string_view interrupted) {
  base::OnTaskEnd last{[batch] {
    if (--batch->running > 0) return;
    batch->finished = true;
    batch->watch.cancel();
  }};
  // Past the group's start: a cancel of the awaiting task reaches the group
  // before any item runs.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  while (!batch->halted && !stop->load() && batch->next < count) {
    const std::size_t index = batch->next++;
    Result<void> done = fail(std::string(interrupted));
    try {
      done = co_await (*work)(index, stop);
    } catch (...) {
      done = fail(std::string(interrupted));
    }
    if (!done) {
      if (!batch->first_error) {
        batch->first_error = std::move(done).error();
        if (!stop->exchange(true)) batch->raised_stop = true;
      }
      break;
    }
  }
}

// Waits beside the workers until the last one ends. Cancelled first (the
// awaiting task was), it halts the batch and raises `stop` for the steps
// that read it, such as those on the blocking pool.
asio::awaitable<void> watch_batch(std::shared_ptr<Batch> batch, base::CancelFlag stop) {
  boost::system::error_code ignored;
  co_await batch->watch.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (batch->finished) co_return;
  batch->halted = true;
  if (!stop->exchange(true)) batch->raised_stop = true;
}

// The live cancellations by their flag, for code that was handed only the flag.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const std::atomic<bool>*,
                     std::pair<Cancellation*, std::weak_ptr<Cancellation>>>
      by_flag;
};

Registry& registry() {
  static Registry table;
  return table;
}

}  // namespace

struct Cancellation::Hooks {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> waiting;
};

Cancellation::Cancellation(base::CancelFlag flag)
    : flag_(std::move(flag)), hooks_(std::make_shared<Hooks>()) {}

std::shared_ptr<Cancellation> Cancellation::create(base::CancelFlag flag) {
  auto made = std::make_shared<Cancellation>(std::move(flag));
  std::lock_guard lock(registry().mutex);
  registry().by_flag[made->flag_.get()] = {made.get(), made};
  return made;
}

std::shared_ptr<Cancellation> Cancellation::of(const base::CancelFlag& flag) {
  if (!flag) return nullptr;
  std::lock_guard lock(registry().mutex);
  auto found = registry().by_flag.find(flag.get());
  return found == registry().by_flag.end() ? nullptr : found->second.second.lock();
}

Cancellation::~Cancellation() {
  std::lock_guard lock(registry().mutex);
  auto found = registry().by_flag.find(flag_.get());
  if (found != registry().by_flag.end() && found->second.first == this)
    registry().by_flag.erase(found);
}

void Cancellation::raise() {
  flag_->store(true);
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(hooks_->mutex);
    waiting.swap(hooks_->waiting);
  }
  for (auto& [key, hook] : waiting) hook();
}

std::uint64_t Cancellation::on_raise(std::function<void()> hook) {
  {
    std::lock_guard lock(hooks_->mutex);
    // Raised before the lock was taken: raise() may already have run its hooks.
    if (!flag_->load()) {
      const std::uint64_t key = hooks_->next++;
      hooks_->waiting.emplace(key, std::move(hook));
      return key;
    }
  }
  hook();
  return 0;
}

void Cancellation::forget(std::uint64_t key) {
  std::lock_guard lock(hooks_->mutex);
  hooks_->waiting.erase(key);
}

namespace {

// The cancel may be raised on any thread: it hands the timer's cancel to the
// waiting task's executor.
asio::awaitable<void> pause_until_raised(std::chrono::milliseconds length,
                                         std::shared_ptr<Cancellation> cancel) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, length);
  std::uint64_t hook = 0;
  if (cancel)
    hook =
        cancel->on_raise([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (cancel) cancel->forget(hook);
}

}  // namespace

asio::awaitable<bool> pause_unless_cancelled(std::chrono::milliseconds length,
                                             base::CancelFlag flag) {
  if (flag && flag->load()) co_return false;
  co_await pause_until_raised(length, Cancellation::of(flag));
  co_return !(flag && flag->load());
}

asio::awaitable<Result<void>> for_each_parallel(std::size_t count, std::size_t limit, ItemWork work,
                                                base::CancelFlag stop,
                                                std::string_view interrupted) {
  if (count == 0) co_return Result<void>{};
  auto caller = co_await asio::this_coro::cancellation_state;
  if (caller.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted, "co_await");
  auto executor = co_await asio::this_coro::executor;
  const std::size_t workers = std::max<std::size_t>(1, std::min(limit, count));
  auto batch = std::make_shared<Batch>(executor);
  batch->running = workers;
  using Operation = decltype(asio::co_spawn(executor, watch_batch(batch, stop), asio::deferred));
  std::vector<Operation> operations;
  operations.reserve(workers + 1);
  operations.push_back(asio::co_spawn(executor, watch_batch(batch, stop), asio::deferred));
  for (std::size_t i = 0; i < workers; ++i)
    operations.push_back(asio::co_spawn(
        executor, run_worker(batch, &work, count, stop, interrupted), asio::deferred));
  // The workers hold `work` and the caller's items: a cancelled caller stops
  // them, and the group still waits for every one to end before its frame goes.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // Named: g++ 12 may destroy a temporary of a co_await expression twice.
  auto group = asio::experimental::make_parallel_group(std::move(operations));
  auto ended =
      group.async_wait(asio::experimental::wait_for_all(), asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(ended);
  const bool halted = caller.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::throw_if_cancelled(throwing);
  // The caller's flag is left as the batch found it: the failure is the
  // batch's result, not a cancel of what the caller does next.
  if (batch->raised_stop) stop->store(false);
  if (halted) throw boost::system::system_error(asio::error::operation_aborted, "co_await");
  if (batch->first_error) co_return fail(std::move(*batch->first_error));
  co_return Result<void>{};
}

// One report as it was made, sent after the lock is let go.
struct Reporter::Report {
  bool begins_step = false;  // a step's start (jobs::begin) rather than a count
  std::string label;
  std::uint64_t current = 0, total = 0;
  bool done = false;
  std::optional<std::string> error;
  std::optional<jobs::Bytes> bytes;
};

struct Reporter::Shared {
  Shared(const state::App& app, std::string id, std::shared_ptr<const state::App> keep)
      : app(app), id(std::move(id)), keep(std::move(keep)) {}
  const state::App& app;
  const std::string id;
  std::shared_ptr<const state::App> keep;  // a job's own reporter keeps its application
  std::mutex mutex;
  std::string label;
  std::uint64_t current = 0, total = 0;
  bool counting = false;  // a step told sizes
  bool ended = false;
  std::uint64_t bytes_done = 0, bytes_total = 0;
  std::chrono::steady_clock::time_point last_moved{};  // a report, or an item settled
  std::chrono::steady_clock::time_point last_bytes{};  // a report of bytes alone
  // Reports made and not yet sent. No report is sent under the lock: the
  // caller that finds none being sent sends them all, in the order they were
  // made, and callers meanwhile leave theirs here and go on.
  std::deque<Report> unsent;
  bool sending = false;

  std::optional<jobs::Bytes> bytes_now() const {
    if (!counting) return std::nullopt;
    return jobs::Bytes{std::min(bytes_done, bytes_total), bytes_total};
  }
};

void Reporter::send(std::unique_lock<std::mutex>& lock, Report report) const {
  Shared& shared = *shared_;
  shared.unsent.push_back(std::move(report));
  if (shared.sending) return;
  shared.sending = true;
  struct Sending {
    Shared& shared;
    std::unique_lock<std::mutex>& lock;
    ~Sending() {
      // Also when a report throws: the next caller sends what is left.
      if (!lock.owns_lock()) lock.lock();
      shared.sending = false;
    }
  } sending{shared, lock};
  while (!shared.unsent.empty()) {
    Report next = std::move(shared.unsent.front());
    shared.unsent.pop_front();
    lock.unlock();
    if (next.begins_step) {
      jobs::begin(shared.app, shared.id, next.label, next.bytes);
    } else {
      jobs::progress(shared.app, shared.id, next.label, next.current, next.total, next.done,
                     next.error, next.bytes);
    }
    lock.lock();
  }
}

Reporter::Reporter(const state::App& app, std::string job_id)
    : shared_(std::make_shared<Shared>(app, std::move(job_id), nullptr)) {}

Reporter::Reporter(std::shared_ptr<const state::App> app, std::string job_id)
    : shared_(std::make_shared<Shared>(*app, std::move(job_id), app)) {}

const std::string& Reporter::id() const {
  return shared_->id;
}
const state::App& Reporter::app() const {
  return shared_->app;
}

void Reporter::register_steps(const std::vector<std::string>& titles) const {
  if (state::AppState* state = shared_->app.state())
    jobs::register_steps(*state, shared_->id, titles);
}

void Reporter::begin(std::string_view title) const {
  std::unique_lock hold(shared_->mutex);
  shared_->label = std::string(title);
  shared_->current = 0;
  shared_->total = 1;
  shared_->last_moved = std::chrono::steady_clock::now();
  send(hold, {.begins_step = true, .label = std::string(title), .bytes = shared_->bytes_now()});
}

void Reporter::report(std::string_view label, std::uint64_t current, std::uint64_t total) const {
  std::unique_lock hold(shared_->mutex);
  shared_->label = std::string(label);
  shared_->current = current;
  shared_->total = total;
  shared_->last_moved = std::chrono::steady_clock::now();
  send(hold, {.label = std::string(label),
              .current = current,
              .total = total,
              .bytes = shared_->bytes_now()});
}

void Reporter::end(std::string_view label, std::uint64_t current, std::uint64_t total,
                   std::optional<std::string_view> error) const {
  std::unique_lock hold(shared_->mutex);
  shared_->ended = true;
  send(hold, {.label = std::string(label),
              .current = current,
              .total = total,
              .done = true,
              .error = error ? std::optional<std::string>(*error) : std::nullopt,
              .bytes = shared_->bytes_now()});
}

void Reporter::add_bytes_total(std::uint64_t bytes) const {
  std::lock_guard hold(shared_->mutex);
  shared_->counting = true;
  shared_->bytes_total += bytes;
}

void Reporter::settle_bytes(std::uint64_t bytes) const {
  std::lock_guard hold(shared_->mutex);
  shared_->bytes_done += bytes;
  shared_->last_moved = std::chrono::steady_clock::now();
}

void Reporter::add_bytes_done(std::uint64_t bytes) const {
  std::unique_lock hold(shared_->mutex);
  shared_->bytes_done += bytes;
  // Before the first label there is nothing to repeat.
  if (shared_->ended || !shared_->counting || shared_->label.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - shared_->last_moved < kStandStill || now - shared_->last_bytes < kBytePace) return;
  const std::uint64_t done = std::min(shared_->bytes_done, shared_->bytes_total);
  if (shared_->bytes_total - done < kWorthTelling) return;
  shared_->last_bytes = now;
  send(hold, {.label = shared_->label,
              .current = shared_->current,
              .total = shared_->total,
              .bytes = shared_->bytes_now()});
}

std::optional<jobs::Bytes> Reporter::bytes() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->bytes_now();
}

struct Job::Inner {
  Inner(std::shared_ptr<state::App> app, state::AppState& state, std::string id, Ending ending,
        std::shared_ptr<Cancellation> cancel)
      : app(std::move(app)),
        state(state),
        id(std::move(id)),
        ending(ending),
        cancel(std::move(cancel)),
        reporter(std::shared_ptr<const state::App>(this->app), this->id) {}
  std::shared_ptr<state::App> app;
  state::AppState& state;
  std::string id;
  Ending ending;
  std::shared_ptr<Cancellation> cancel;
  Reporter reporter;
  std::optional<jobs::CancelScope> scope;
  bool finished = false;
};

Result<Job> Job::start(std::shared_ptr<state::App> app, state::AppState& state, std::string id,
                       Ending ending) {
  auto cancel = Cancellation::create(std::make_shared<std::atomic<bool>>(false));
  auto inner = std::make_unique<Inner>(std::move(app), state, std::move(id), ending, cancel);
  std::weak_ptr<Cancellation> weak = cancel;
  auto wake = [weak] {
    if (auto alive = weak.lock()) alive->raise();
  };
  inner->scope.emplace(state, inner->id, std::move(wake), cancel->flag());
  if (!inner->scope->entered()) {
    inner->finished = true;  // never started: nothing to report
    return fail(std::string(kTaskLockBroken));
  }
  return Job(std::move(inner));
}

Job::Job(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Job::Job(Job&& other) noexcept = default;

Job::~Job() {
  if (!inner_) return;
  if (!inner_->finished) {
    try {
      finish_interrupted();
    } catch (...) {
      // Nothing is left to tell the player with; the entry still goes.
    }
  }
  inner_->scope.reset();
}

const std::string& Job::id() const {
  return inner_->id;
}
const base::CancelFlag& Job::cancel_flag() const {
  return inner_->cancel->flag();
}
bool Job::cancelled() const {
  return inner_->cancel->raised();
}
void Job::cancel() {
  inner_->cancel->raise();
}
const state::App& Job::app() const {
  return *inner_->app;
}
std::shared_ptr<state::App> Job::app_ptr() const {
  return inner_->app;
}
state::AppState& Job::state() const {
  return inner_->state;
}
const Reporter& Job::reporter() const {
  return inner_->reporter;
}
bool Job::finished() const {
  return inner_->finished;
}

void Job::register_steps(const std::vector<std::string>& titles) {
  jobs::register_steps(inner_->state, inner_->id, titles);
}

void Job::begin(std::string_view title) {
  inner_->reporter.begin(title);
}

void Job::report(std::string_view label, std::uint64_t current, std::uint64_t total) {
  inner_->reporter.report(label, current, total);
}

void Job::finish(const Result<std::string>& outcome, std::optional<std::string_view> failed_label) {
  if (inner_->finished) return;
  inner_->finished = true;
  inner_->scope.reset();
  if (outcome) {
    inner_->reporter.end(*outcome, 1, 1, std::nullopt);
  } else {
    inner_->reporter.end(failed_label.value_or(inner_->ending.failed_label),
                         inner_->ending.failed_current, 1, outcome.error());
  }
}

void Job::finish_interrupted() {
  finish(fail(std::string(inner_->ending.interrupted)));
}

asio::awaitable<std::optional<base::AsyncMutex::Guard>> Job::lock_operation(Waiting waiting) {
  if (waiting == Waiting::reported) report(kWaitingForFileTask, 0, 1);
  auto race = std::make_shared<LockRace>();
  auto executor = co_await asio::this_coro::executor;
  base::spawn_owned(executor, take_lock(race, &inner_->state.operation_lock()));
  const std::uint64_t hook = inner_->cancel->on_raise([race] { race->decided.fire(); });
  co_await race->decided.wait();
  inner_->cancel->forget(hook);
  std::lock_guard hold(race->mutex);
  if (race->guard) co_return std::move(race->guard);
  race->abandoned = true;
  co_return std::nullopt;
}

asio::awaitable<Result<void>> Job::run_parallel(std::size_t count, std::size_t limit,
                                                ItemWork work) {
  co_return co_await jobs::for_each_parallel(count, limit, std::move(work), inner_->cancel->flag(),
                                             inner_->ending.interrupted);
}

}  // namespace jobs
