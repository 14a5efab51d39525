#pragma once
// One long job: its id, its titled steps, its cancel, its progress reports
// and its one final report. A cancel wakes whatever the job waits on (the
// file-task lock, a batch), and the job's flag is set with it for the
// transfers that read it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async_mutex.h"
#include "core/base/result.h"
#include "core/jobs/tasks.h"
#include "core/state/app_state.h"

namespace state {
class App;
}

namespace jobs {

inline constexpr std::string_view kTaskLockBroken = "任务锁定失败";
inline constexpr std::string_view kWaitingForFileTask = "正在等待文件任务";

// How a job of one kind reports a failed end.
struct Ending {
  std::string_view failed_label;  // the final report's label when it failed
  std::string_view interrupted;   // the error of a job that ended without saying how
  std::uint64_t failed_current = 1;
};

// A cancel that wakes: the flag the transfers read, and the tasks waiting
// on it. Safe from any thread.
class Cancellation {
 public:
  // A cancellation over `flag`, found again by of() while it lives.
  static std::shared_ptr<Cancellation> create(base::CancelFlag flag);
  // The cancellation a flag belongs to; nothing for a flag of no job.
  static std::shared_ptr<Cancellation> of(const base::CancelFlag& flag);
  explicit Cancellation(base::CancelFlag flag);
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  const base::CancelFlag& flag() const { return flag_; }
  bool raised() const { return flag_->load(); }
  // Raises the flag and calls every waiting hook once.
  void raise();
  // Calls `hook` on the raise (at once when already raised) until forgotten.
  std::uint64_t on_raise(std::function<void()> hook);
  void forget(std::uint64_t key);

 private:
  struct Hooks;
  base::CancelFlag flag_;
  std::shared_ptr<Hooks> hooks_;
};

// Waits `length` unless the job owning `flag` is cancelled first, woken by
// the cancel; false when the flag is raised. A flag of no job is read when
// the wait ends.
boost::asio::awaitable<bool> pause_unless_cancelled(std::chrono::milliseconds length,
                                                    base::CancelFlag flag);

// The work on one item of a batch, told to stop through `stop`.
using ItemWork = std::function<boost::asio::awaitable<Result<void>>(std::size_t index,
                                                                    const base::CancelFlag& stop)>;

// Runs `work` on items 0..count-1, at most `limit` at once, as one parallel
// group on the awaiting task's executor (one handler at a time), so the
// callers' counters need no lock. The first failure raises `stop` for the
// rest and is the batch's result; the batch ends when its last item does,
// and lowers `stop` again when it raised it. A raised `stop` starts no
// further item. An item that throws fails with `interrupted`. A cancel of
// the awaiting task reaches the workers through the group, where they wait
// (raising `stop` for steps that read it), and the batch still ends only
// once every worker has: then the awaiting task goes on cancelled
// (operation_aborted).
boost::asio::awaitable<Result<void>> for_each_parallel(std::size_t count, std::size_t limit,
                                                       ItemWork work, base::CancelFlag stop,
                                                       std::string_view interrupted);

// What a job's inner steps report through; the job hands it out, and every
// copy reports as the job. Once a step has told it sizes, every report also
// carries the bytes done and the bytes in all. Bytes alone report only while
// the job's counts stand still (no report and no item ended for
// `kStandStill`), at most once per `kBytePace`, repeating the last label and
// counts, and only while `kWorthTelling` or more is still to come: a large
// file shows its way without adding frames to a quick batch, however slowly
// a loaded machine runs that batch.
class Reporter {
 public:
  static constexpr std::chrono::milliseconds kStandStill{1000};
  static constexpr std::chrono::milliseconds kBytePace{100};
  static constexpr std::uint64_t kWorthTelling = 1024 * 1024;

  // For work that runs for a job of another's making (tests, benchmarks).
  Reporter(const state::App& app, std::string job_id);
  // Keeps the application while any copy lives.
  Reporter(std::shared_ptr<const state::App> app, std::string job_id);

  const std::string& id() const;
  const state::App& app() const;

  // Replaces the job's steps, all pending.
  void register_steps(const std::vector<std::string>& titles) const;
  // Completes the running step and starts the first pending one titled so.
  void begin(std::string_view title) const;
  // A "job-progress" report before the end.
  void report(std::string_view label, std::uint64_t current, std::uint64_t total) const;
  // The job's last report; byte counts after it are dropped.
  void end(std::string_view label, std::uint64_t current, std::uint64_t total,
           std::optional<std::string_view> error) const;

  // More bytes the job will move.
  void add_bytes_total(std::uint64_t bytes) const;
  // Bytes moved within an item; reported when the pace allows. The
  // reports never tell more than the total.
  void add_bytes_done(std::uint64_t bytes) const;
  // The rest of an item's bytes as it ends; reported with the next report.
  void settle_bytes(std::uint64_t bytes) const;
  // The bytes so far, when a step told sizes.
  std::optional<jobs::Bytes> bytes() const;

 private:
  struct Report;
  struct Shared;
  // Sends `report` after those made before it, none of them under the lock.
  void send(std::unique_lock<std::mutex>& lock, Report report) const;
  std::shared_ptr<Shared> shared_;
};

class Job {
 public:
  // Enters the job's flag in the cancel table; "任务锁定失败" when it is broken.
  static Result<Job> start(std::shared_ptr<state::App> app, state::AppState& state, std::string id,
                           Ending ending);

  Job(Job&&) noexcept;
  Job& operator=(Job&&) = delete;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // A job that never finished still sends its failure report.
  ~Job();

  const std::string& id() const;
  const base::CancelFlag& cancel_flag() const;
  bool cancelled() const;
  // Cancels the job as "cancel_job" does.
  void cancel();
  const state::App& app() const;
  std::shared_ptr<state::App> app_ptr() const;
  state::AppState& state() const;
  // What the job's inner steps report through.
  const Reporter& reporter() const;

  void register_steps(const std::vector<std::string>& titles);
  // Completes the running step and starts the first pending one titled so.
  void begin(std::string_view title);
  // A "job-progress" report before the end.
  void report(std::string_view label, std::uint64_t current, std::uint64_t total);

  // The job's end: the success's label, or the failure under the kind's
  // label (or `failed_label`). The cancel entry goes first, so whoever reads
  // the report finds the job gone. Only the first call reports.
  void finish(const Result<std::string>& outcome,
              std::optional<std::string_view> failed_label = std::nullopt);
  // The end of a job that stopped without saying how (an exception): the
  // kind's interruption, as a job destroyed unfinished reports it.
  void finish_interrupted();
  bool finished() const;

  // The file-task lock, or nothing when the job was cancelled first. The
  // job keeps its place in the queue while it waits; a lock granted after
  // the cancel is released at once.
  enum class Waiting { quietly, reported };
  boost::asio::awaitable<std::optional<base::AsyncMutex::Guard>> lock_operation(
      Waiting waiting = Waiting::quietly);

  // Bounded parallel work on the job's flag: a cancel stops it, and its
  // first failure stops the rest through it.
  template <class Item, class Fn>
  boost::asio::awaitable<Result<void>> for_each_parallel(const std::vector<Item>& items,
                                                         std::size_t limit, Fn fn) {
    ItemWork work = [&items, &fn](std::size_t index, const base::CancelFlag& stop) {
      return fn(items[index], stop);
    };
    co_return co_await run_parallel(items.size(), limit, std::move(work));
  }

 private:
  struct Inner;
  explicit Job(std::unique_ptr<Inner> inner);
  boost::asio::awaitable<Result<void>> run_parallel(std::size_t count, std::size_t limit,
                                                    ItemWork work);
  std::unique_ptr<Inner> inner_;
};

}  // namespace jobs
