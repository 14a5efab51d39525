/*
 * Runs backups and restores of a world as background jobs. start_job checks the instance and the
 * identity, spawns run_job and returns the job's id; run_job waits for the operation lock, calls
 * upload_bound or restore_bound and finishes the job with the outcome. A backup packs the world
 * into a cache, checks that it stood still, seals a manifest, then prepares, uploads and commits.
 * A restore opens the manifest, rebuilds the world in a staging folder, flushes it and renames it
 * into the instance's saves.
 */
#include "core/services/backup/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/base/json.h"
#include "core/base/owned_tasks.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/shared_flush.h"
#include "core/base/uuid.h"
#include "core/jobs/job.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/objects.h"
#include "core/services/backup/remote.h"
#include "core/services/backup/restore_staging.h"
#include "core/services/backup/selection.h"
#include "core/services/backup/upload.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "platform/file_descriptor.h"
#include "platform/rename_no_replace.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace services::backup {
namespace {

// Blocking work whose unexpected failure is a message like any other.
template <class R, class F>
asio::awaitable<Result<R>> on_worker(F work) {
  // Failures that `work` returns pass through unchanged; an exception is turned into
  // kJobInterrupted, so callers have one kind of error to handle.
  try {
    co_return co_await base::blocking(std::move(work));
  } catch (...) {
    co_return fail(std::string(kJobInterrupted));
  }
}

// Passes `false`, so neither a backup nor a restore ever creates a secret: a device that is not
// enrolled gets an error. The keychain is read on a worker because the call may block.
asio::awaitable<Result<Identity>> stored_identity() {
  auto load = [] { return Identity::load(false); };
  co_return co_await on_worker<Identity>(std::move(load));
}

Result<void> game_not_running(state::AppState& state, std::string_view instance_id,
                              std::string_view running_message) {
  // The guard keeps the table locked for the lookup and releases it on return. A lock that cannot
  // be had is reported as an error, not taken to mean that no game runs.
  auto running = state.running_games.lock();
  if (!running) return fail(std::string(kRunningTableBroken));
  if ((*running)->contains(std::string(instance_id))) return fail(std::string(running_message));
  return {};
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; it becomes 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Runs of records whose files are read again at once.
constexpr std::size_t kParallelRechecks = 8;

// The world's files once they stood still: the list, each file's object,
// the list again, and every file's content against its record.
struct Packed {
  std::vector<FileRecord> records;
  std::uint64_t skipped = 0;
};

// Compares position by position, so both lists must come in the same order. Contents are not
// looked at here: a file rewritten under the same name passes and is caught by the digests in
// pack_world.
bool same_list(const CheckedFiles& again, const std::vector<FileRecord>& records,
               std::uint64_t skipped) {
  if (again.files.size() != records.size() || again.skipped != skipped) return false;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (again.files[i].relative != records[i].path) return false;
  return true;
}

asio::awaitable<Result<Packed>> pack_world(const jobs::Reporter& report, const Identity& identity,
                                           const fs::path& world, const fs::path& cache,
                                           const base::CancelFlag& cancel) {
  auto list = [world] { return checked_files(world); };
  KS_CO_TRY_ASSIGN(CheckedFiles files, co_await on_worker<CheckedFiles>(std::move(list)));
  if (files.files.empty()) co_return fail(std::string(kNothingToBackUp));

  Packed packed;
  packed.skipped = files.skipped;
  std::vector<PackedFile> listed;
  listed.reserve(files.files.size());
  for (const CheckedFile& file : files.files) listed.push_back({file.relative, file.absolute});
  const std::size_t count = listed.size();
  // The references stay valid because this coroutine waits for the worker with its locals alive.
  // Progress is reported as each file starts, so it begins at 0 of `count`.
  auto make = [&identity, &cancel, &listed, &cache, &report, count] {
    auto starting = [&report, count](std::size_t i) { report.report(kPackingLabel, i, count); };
    return compress_files(identity, *cancel, listed, cache, starting);
  };
  KS_CO_TRY_ASSIGN(packed.records, co_await on_worker<std::vector<FileRecord>>(std::move(make)));

  // Listed again only after packing, so that a file added, removed or renamed meanwhile is
  // noticed. The digest check below covers the files that kept their names.
  auto relist = [world] { return checked_files(world); };
  KS_CO_TRY_ASSIGN(CheckedFiles again, co_await on_worker<CheckedFiles>(std::move(relist)));
  if (!same_list(again, packed.records, packed.skipped)) co_return fail(std::string(kListChanged));

  // The files are read again on several cores, a run of records each; the
  // answer is that of the first record that fails, as one walk would give.
  const std::size_t records = packed.records.size();
  // Fewer than eight records get one run each, so no run is empty.
  const std::size_t runs = std::min(records, kParallelRechecks);
  std::vector<std::optional<std::string>> failures(runs);
  auto recheck = [&](std::size_t run, const base::CancelFlag&) -> asio::awaitable<Result<void>> {
    auto walk = [&, run]() -> Result<void> {
      // Rounding down at both ends leaves no gap and no overlap, since each run ends where the
      // next begins. Ten records in eight runs start at 0, 1, 2, 3, 5, 6, 7 and 8, and the last
      // run ends at 10.
      for (std::size_t i = run * records / runs; i < (run + 1) * records / runs; ++i) {
        const FileRecord& record = packed.records[i];
        KS_TRY_ASSIGN(fs::path path, base::safe_relative(world, record.path));
        KS_TRY_ASSIGN(std::string digest, hash_file(path, *cancel));
        // The digest was recorded when the file was packed, so a difference means that the world
        // changed while the backup was being made.
        if (digest != record.sha256) return fail(std::string(kContentChanged));
      }
      return {};
    };
    Result<void> done = co_await on_worker<void>(std::move(walk));
    // Each run writes its own slot and no other, so the vector needs no lock. The slots are read
    // only after the whole walk has been awaited.
    if (!done) failures[run] = done.error();
    co_return done;
  };
  // A flag apart from the user's `cancel`, so that stopping the walk after a failure is not
  // mistaken for a cancelled job.
  const base::CancelFlag stop = std::make_shared<std::atomic<bool>>(false);
  Result<void> walked =
      co_await jobs::for_each_parallel(runs, runs, std::move(recheck), stop, kJobInterrupted);
  // Read in order, so the answer does not depend on which run failed first in time. `walked` comes
  // after them, for a failure that no slot recorded.
  for (auto& failure : failures)
    if (failure) co_return fail(std::move(*failure));
  KS_CO_TRY(walked);
  co_return packed;
}

// World and file names go to the service only inside the two sealed texts; in the open it sees the
// snapshot id and the objects' names and encrypted sizes.
json::value prepare_body(const std::string& snapshot_id, const std::string& manifest,
                         const std::string& preview, const std::vector<FileRecord>& records) {
  json::array objects;
  for (const FileRecord& record : records)
    objects.push_back(json::object{{"id", record.object}, {"size", record.encrypted_size}});
  json::object body;
  body["id"] = snapshot_id;
  body["manifest"] = manifest;
  body["objects"] = std::move(objects);
  body["preview"] = preview;
  return body;
}

// Keeps the first record of each object in the original order, so files that share an object are
// uploaded once: objects A, B, A leave the first two records.
std::vector<FileRecord> distinct_objects(const std::vector<FileRecord>& records) {
  std::vector<FileRecord> distinct;
  std::set<std::string> seen;
  for (const FileRecord& record : records)
    if (seen.insert(record.object).second) distinct.push_back(record);
  return distinct;
}

asio::awaitable<Result<void>> send_snapshot(const jobs::Reporter& report, const Remote& remote,
                                            const std::string& snapshot_id,
                                            const std::vector<FileRecord>& records,
                                            json::value offsets, const fs::path& cache,
                                            const base::CancelFlag& cancel) {
  UploadPlan plan;
  plan.records = distinct_objects(records);
  plan.offsets = std::move(offsets);
  plan.cache = cache;
  // The plan holds a plain pointer, so `remote` must outlive the upload; it does, because the
  // upload is awaited here.
  plan.remote = &remote;
  plan.cancel = cancel;
  plan.report = [report](std::uint64_t current, std::uint64_t total) {
    report.report(kUploadingLabel, current, total);
  };
  KS_CO_TRY(co_await upload_objects(std::move(plan)));
  // Commit comes last: a failed upload returns before it, so a snapshot is never committed with
  // objects still unsent.
  const json::value commit = json::object{{"id", snapshot_id}};
  KS_CO_TRY(co_await remote.post("commit", commit));
  co_return Result<void>{};
}

// The name is put into the download address as it stands, so nothing but 64 hexadecimal digits is
// let through. The cast is needed because std::isxdigit is undefined for negative values.
bool object_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Result<void> within_limits(const Manifest& manifest) {
  if (manifest.version != 1 || manifest.files.size() > kMaxRecords)
    return fail(std::string(kManifestTooLarge));
  std::uint64_t sum = 0;
  for (const FileRecord& record : manifest.files) {
    // Compares with the room left instead of adding first, so that huge sizes cannot overflow the
    // sum. `sum` never passes the limit, so the subtraction cannot wrap: with a limit of 100 and
    // 90 used, a size of 11 is refused.
    if (record.size > kMaxManifestBytes - sum) return fail(std::string(kManifestTooLarge));
    sum += record.size;
  }
  return {};
}

std::string error_text(const std::error_code& error) {
  return base::fs_error_text(error);
}

// One object into `file`, exactly its declared size.
asio::awaitable<Result<void>> download_object(const Remote& remote, const FileRecord& record,
                                              const fs::path& file,
                                              const base::CancelFlag& cancel) {
  // The descriptor and the byte count are shared between this coroutine and the callbacks, which
  // capture them by value. O_TRUNC drops old content, and O_NOFOLLOW refuses a symbolic link at
  // this path.
  auto out = std::make_shared<platform::FileDescriptor>(platform::retry_on_eintr([&] {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }));
  if (!out->valid()) co_return fail(base::last_os_error());
  auto received = std::make_shared<std::uint64_t>(0);
  auto write_failure = std::make_shared<std::optional<std::string>>();

  net::Request request;
  request.url = remote.action_url("object") + "&object=" + record.object;
  request.credentials = {remote.authorization()};
  // A plain pointer to the flag; the caller's shared pointer keeps it alive while the request is
  // awaited.
  request.cancel = cancel.get();
  request.on_head = [](const net::Response& head) -> Result<void> {
    // Refused at the head, so the body of an error page is never written out as if it were the
    // object.
    if (head.status >= 400 && head.status <= 599) return fail(std::string(kObjectMissing));
    return {};
  };
  const std::uint64_t declared = record.encrypted_size;
  request.on_body = [out, received, write_failure,
                     declared](std::string_view piece) -> Result<net::Flow> {
    // Checked before the piece is counted or written, so *received never passes `declared` and the
    // subtraction cannot wrap. With 10 bytes declared and 8 received, a piece of 3 is refused and
    // the file stays at 8.
    if (piece.size() > declared - *received) return fail(std::string(kObjectTooLong));
    *received += piece.size();
    if (!platform::write_all(out->get(), piece)) {
      *write_failure = base::last_os_error();
      return fail(**write_failure);
    }
    return net::Flow::kTaken;
  };
  const net::Outcome outcome = co_await net::perform(*remote.client, std::move(request));
  // Cancellation is told first. A refusal carries the text that one of the callbacks above gave,
  // and what remains is split by whether the response had begun. A body that ends early without an
  // error is caught by the length check below.
  if (!outcome) {
    const net::Error& error = outcome.error();
    if (error.kind == net::Failure::kCancelled) co_return fail(std::string(kRestoreCancelled));
    if (error.kind == net::Failure::kRefused) co_return fail(error.text);
    if (error.after_head) co_return fail(std::string(kDownloadBroken));
    co_return fail(std::string(kDownloadFailed));
  }
  // The object is scratch, read back at once and replaced by the next one:
  // a flush of it would keep nothing.
  if (*received != declared) co_return fail(std::string(kObjectShort));
  co_return Result<void>{};
}

// One flush of the file system holding `folder` and everything written
// below it; where there is no such flush, each file and folder on its own.
Result<void> flush_tree(const fs::path& folder) {
  platform::FileDescriptor top(platform::retry_on_eintr(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!top.valid()) return fail(base::last_os_error());
#ifdef __linux__
  // When syncfs fails, the walk below is tried instead of giving up.
  if (base::shared_flush_holds(top.get()) && ::syncfs(top.get()) == 0) return {};
#endif
  std::error_code error;
  // The error_code forms end the loop instead of throwing, so `error` has to be looked at again
  // after it. O_NOFOLLOW makes a symbolic link in the tree a failure.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    platform::FileDescriptor one(platform::retry_on_eintr(
        [&] { return ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    if (!one.valid() || ::fsync(one.get()) != 0) return fail(base::last_os_error());
  }
  if (error) return fail(error_text(error));
  // The walk visits what lies below the folder but not the folder itself, so its own entries are
  // flushed here.
  if (::fsync(top.get()) != 0) return fail(base::last_os_error());
  return {};
}

// Records downloaded and decrypted at once: each one is a round trip to
// the service and a key derivation, which one after the other leave the
// link and the cores idle.
constexpr std::size_t kParallelRestores = 8;

// Every record into the staging world, then the world published beside the
// instance's own.
asio::awaitable<Result<std::string>> restore_into(
    const jobs::Reporter& report, state::AppState& state, const Identity& identity,
    const Remote& remote, const Manifest& manifest, const std::string& instance_id,
    const std::string& snapshot_id, const fs::path& staging, const base::CancelFlag& cancel) {
  const fs::path world = staging / "world";
  // Records are started in manifest order, each checked and reported before
  // its download; a failure starts no later record, and the answer is the
  // failure of the earliest record, as if they had gone one by one.
  std::vector<std::optional<std::string>> failures(manifest.files.size());
  // The flag passed in is the walk's own and stays unnamed; the steps look at the user's `cancel`,
  // captured from outside.
  auto one = [&](std::size_t i, const base::CancelFlag&) -> asio::awaitable<Result<void>> {
    // An inner coroutine, so that every early return, those inside the KS_CO_TRY macros included,
    // comes back to one place where the failure is noted.
    auto step = [&]() -> asio::awaitable<Result<void>> {
      if (cancel->load()) co_return fail(std::string(kRestoreCancelled));
      const FileRecord& record = manifest.files[i];
      // Path, object name and size come from the manifest, so they are checked before a folder is
      // made or anything is requested. A record whose path leaves the world or is not an allowed
      // one ends the restore.
      KS_CO_TRY_ASSIGN(fs::path target, base::safe_relative(world, record.path));
      if (!allowed(record.path) || !object_name(record.object) ||
          record.encrypted_size > kMaxEncryptedBytes)
        co_return fail(std::string(kRecordUnsupported));
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) co_return fail(error_text(error));
      report.report(kRestoringLabel, i, manifest.files.size());
      // Each record in flight has an object file of its own, gone once used.
      const fs::path object = staging / ("object-" + std::to_string(i) + ".zip");
      // Set up before the download, so the object file is removed on each way out, failures
      // included. `object` is declared earlier and so outlives the reference held here.
      struct Removed {
        const fs::path& path;
        ~Removed() { ::unlink(path.c_str()); }
      } removed{object};
      KS_CO_TRY(co_await download_object(remote, record, object, cancel));
      auto open = [&] {
        // by_caller leaves the flush to this function, which does it once for the whole world
        // after the last record.
        return restore_file(object, identity, *cancel, record, target, RestoreFlush::by_caller);
      };
      co_return co_await on_worker<void>(std::move(open));
    };
    Result<void> done = co_await step();
    // Slot `i` belongs to this record alone, so records in flight together need no lock.
    if (!done) failures[i] = done.error();
    co_return done;
  };
  const base::CancelFlag stop = std::make_shared<std::atomic<bool>>(false);
  Result<void> walked = co_await jobs::for_each_parallel(manifest.files.size(), kParallelRestores,
                                                         std::move(one), stop, kJobInterrupted);
  // The earliest record's failure wins, whichever came first in time; `walked` covers what left no
  // slot filled.
  for (auto& failure : failures)
    if (failure) co_return fail(std::move(*failure));
  KS_CO_TRY(walked);
  // Every restored file reaches the disk before the world is put in place,
  // all of them in one flush of the staging folder's file system.
  auto flush = [&world]() -> Result<void> { return flush_tree(world); };
  KS_CO_TRY(co_await on_worker<void>(std::move(flush)));

  KS_CO_TRY_ASSIGN(fs::path saves,
                   base::safe_relative(state.data_dir(), "instances/" + instance_id + "/saves"));
  std::error_code error;
  fs::create_directories(saves, error);
  if (error) co_return fail(error_text(error));
  // Made of the time in seconds and the first eight characters of the snapshot id, so restoring
  // the same snapshot later gives another world. Twice within one second gives the same name, and
  // the checks below refuse the second.
  const std::string name =
      "云端恢复-" + std::to_string(now_seconds()) + "-" + snapshot_id.substr(0, 8);
  KS_CO_TRY_ASSIGN(fs::path published, base::safe_relative(saves, name));
  // Links are not followed, so even a dangling link counts as taken. `none` means that the status
  // could not be read, and the rename below then decides.
  const fs::file_type there = fs::symlink_status(published, error).type();
  if (there != fs::file_type::not_found && there != fs::file_type::none)
    co_return fail(std::string(kRestoreTargetExists));
  // Settles the case where the name was taken after the check above. The world is moved as one
  // folder, so it appears in the saves complete or not at all.
  const std::error_code moved = platform::rename_no_replace(world, published);
  if (moved == std::errc::file_exists) co_return fail(std::string(kRestoreTargetExists));
  if (moved) co_return fail(error_text(moved));
  co_return "已恢复为新世界「" + name + "」，原存档保留";
}

asio::awaitable<void> run_job(jobs::Job job, JobKind kind, std::string instance_id,
                              std::string name) {
  std::optional<base::AsyncMutex::Guard> operation =
      co_await job.lock_operation(jobs::Job::Waiting::quietly);
  // Without the guard the work never starts, and the job still has to be finished, with the cancel
  // message for its kind.
  if (!operation) {
    job.finish(fail(std::string(kind == JobKind::backup ? kHashCancelled : kRestoreCancelled)));
    co_return;
  }
  // Stays empty when an exception cuts the work short, which is how the end below tells an
  // interruption from an ordinary failure.
  std::optional<Result<std::string>> outcome;
  try {
    if (kind == JobKind::backup) {
      auto identity = co_await stored_identity();
      if (!identity)
        outcome = fail(identity.error());
      else
        outcome = co_await upload_bound(job.app_ptr(), job.state(), *identity, instance_id, name,
                                        job.id(), job.cancel_flag());
    } else {
      // This overload loads the stored identity itself; the backup branch has to pass one in.
      outcome = co_await restore_bound(job.app_ptr(), job.state(), instance_id, name, job.id(),
                                       job.cancel_flag());
    }
  } catch (...) {
  }
  // The end is told while the lock is still held.
  if (outcome)
    job.finish(*outcome);
  else
    job.finish_interrupted();
}

}  // namespace

// `name` is the world's name for a backup and the snapshot's id for a restore.
asio::awaitable<Result<std::string>> start_job(std::shared_ptr<state::App> app,
                                               state::AppState& state, std::string instance_id,
                                               std::string name, JobKind kind) {
  KS_CO_TRY(state.instance(instance_id));
  // Asked before a job exists, so an unknown instance or a missing enrolment is answered to the
  // caller at once. The identity is dropped here and loaded again when the job runs.
  KS_CO_TRY(co_await stored_identity());
  const std::string job_id = base::new_uuid_v4();
  KS_CO_TRY_ASSIGN(jobs::Job job, jobs::Job::start(std::move(app), state, job_id,
                                                   {kJobUnfinished, kJobInterrupted}));
  auto executor = co_await asio::this_coro::executor;
  // Spawned and not awaited, so the id is returned while the job still runs. Job and strings are
  // moved in by value because this coroutine ends before the work does.
  base::spawn_owned(executor,
                    run_job(std::move(job), kind, std::move(instance_id), std::move(name)));
  co_return job_id;
}

asio::awaitable<Result<std::string>> backup_start(state::AppState& state,
                                                  std::shared_ptr<state::App> app,
                                                  std::string instance, std::string world) {
  return start_job(std::move(app), state, std::move(instance), std::move(world), JobKind::backup);
}

asio::awaitable<Result<std::string>> backup_restore(state::AppState& state,
                                                    std::shared_ptr<state::App> app,
                                                    std::string instance, std::string id) {
  return start_job(std::move(app), state, std::move(instance), std::move(id), JobKind::restore);
}

asio::awaitable<Result<std::string>> upload_bound(std::shared_ptr<state::App> app,
                                                  state::AppState& state, const Identity& identity,
                                                  std::string instance_id, std::string world,
                                                  std::string job_id, base::CancelFlag cancel) {
  // A caller may pass no flag; one that stays false spares the code below a null check at each
  // use.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  const jobs::Reporter report(std::shared_ptr<const state::App>(app), job_id);
  auto find = [&state, instance_id, world] { return world_path(state, instance_id, world); };
  KS_CO_TRY_ASSIGN(fs::path folder, co_await on_worker<fs::path>(std::move(find)));
  // Checked before the world is read, since a running game may still be writing to it.
  KS_CO_TRY(game_not_running(state, instance_id, kGameRunningForBackup));

  // The folder bears the identity's id, so files packed under another secret or fingerprint are
  // kept apart.
  const fs::path cache = state.data_dir() / "backup-cache" / identity.id;
  std::error_code error;
  fs::create_directories(cache, error);
  if (error) co_return fail(error_text(error));

  KS_CO_TRY_ASSIGN(Packed packed, co_await pack_world(report, identity, folder, cache, cancel));

  // New for each backup, and also the label the manifest is sealed under, so a manifest opens only
  // under its own snapshot's id.
  const std::string snapshot_id = base::new_uuid_v4();
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  Manifest manifest;
  manifest.world = world;
  manifest.instance = instance.name;
  manifest.created = now_seconds();
  manifest.files = packed.records;
  manifest.skipped = packed.skipped;
  KS_CO_TRY_ASSIGN(std::string sealed_manifest, identity.seal(snapshot_id, manifest));
  const json::value preview = json::object{{"file_count", manifest.files.size()},
                                           {"instance", manifest.instance},
                                           {"skipped", manifest.skipped},
                                           {"world", manifest.world}};
  // The suffix gives the preview a label of its own, so it cannot be opened in place of the
  // manifest, nor the manifest in its place.
  KS_CO_TRY_ASSIGN(std::string sealed_preview, identity.seal(snapshot_id + ":preview", preview));

  // The first contact with the service: a failure in listing, packing or sealing ends before
  // anything has been sent.
  KS_CO_TRY_ASSIGN(Remote remote, co_await Remote::connect(settings_url(), identity));
  const json::value prepare =
      prepare_body(snapshot_id, sealed_manifest, sealed_preview, manifest.files);
  KS_CO_TRY_ASSIGN(json::value prepared, co_await remote.post("prepare", prepare));
  // Stays null unless the reply holds an object under "offsets"; a value of another type is passed
  // over, not treated as an error.
  json::value offsets = nullptr;
  if (const json::value* held = prepared.is_object() ? json::member(prepared, "offsets") : nullptr;
      held && held->is_object())
    offsets = *held;

  auto sent = co_await send_snapshot(report, remote, snapshot_id, manifest.files,
                                     std::move(offsets), cache, cancel);
  if (!sent) {
    // A cancelled upload withdraws the snapshot that "prepare" announced. The answer to the delete
    // is ignored, and the caller gets the error of the upload itself.
    if (cancel->load()) {
      const json::value withdraw = json::object{{"id", snapshot_id}};
      (void)co_await remote.post("delete", withdraw);
    }
    co_return fail(sent.error());
  }
  // Counts files and not distinct objects, so files that share an object are each counted.
  co_return "已备份「" + world + "」：" + std::to_string(manifest.files.size()) + " 个文件；跳过 " +
      std::to_string(manifest.skipped) + " 个非存档文件";
}

asio::awaitable<Result<std::string>> restore_bound(std::shared_ptr<state::App> app,
                                                   state::AppState& state, std::string instance_id,
                                                   std::string snapshot_id, std::string job_id,
                                                   base::CancelFlag cancel) {
  KS_CO_TRY_ASSIGN(Identity identity, co_await stored_identity());
  // Awaited here because the other overload takes the identity by reference and it lives in this
  // coroutine's frame.
  co_return co_await restore_bound(std::move(app), state, identity, std::move(instance_id),
                                   std::move(snapshot_id), std::move(job_id), std::move(cancel));
}

asio::awaitable<Result<std::string>> restore_bound(std::shared_ptr<state::App> app,
                                                   state::AppState& state, const Identity& identity,
                                                   std::string instance_id, std::string snapshot_id,
                                                   std::string job_id, base::CancelFlag cancel) {
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  const jobs::Reporter report(std::shared_ptr<const state::App>(app), job_id);
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  // Refused before the service is contacted, like a running game in the next step.
  if (!instance.managed) co_return fail(std::string(kNotManaged));
  KS_CO_TRY(game_not_running(state, instance_id, kGameRunningForRestore));

  KS_CO_TRY_ASSIGN(Remote remote, co_await Remote::connect(settings_url(), identity));
  const json::value asked = json::object{{"id", snapshot_id}};
  KS_CO_TRY_ASSIGN(json::value reply, co_await remote.post("manifest", asked));
  auto sealed = reply.is_object() ? json::text_member(reply, "manifest") : std::nullopt;
  if (!sealed) co_return fail(std::string(kManifestMissing));
  // Opened under the id that was asked for, so a manifest sealed for another snapshot or device
  // fails to decrypt. The limits are then checked before any folder is made or object fetched.
  KS_CO_TRY_ASSIGN(Manifest manifest, identity.unseal(snapshot_id, *sealed));
  KS_CO_TRY(within_limits(manifest));

  // Declared outside the block so that it outlives the staging folder's owner, which is destroyed
  // before the result is returned.
  std::optional<Result<std::string>> outcome;
  {
    KS_CO_TRY_ASSIGN(RestoreStaging staging,
                     RestoreStaging::claim(state.data_dir() / "restore-staging"));
    std::error_code error;
    // Made here because restore_into creates folders only as parents of files: a manifest without
    // files would otherwise leave no world to flush and rename.
    fs::create_directory(staging.path() / "world", error);
    if (error) co_return fail(error_text(error));
    try {
      outcome = co_await restore_into(report, state, identity, remote, manifest, instance_id,
                                      snapshot_id, staging.path(), cancel);
    } catch (...) {
    }
  }
  // Empty only when restore_into threw; its ordinary failures are already in the outcome.
  if (!outcome) co_return fail(std::string(kJobInterrupted));
  co_return std::move(*outcome);
}

}  // namespace services::backup
