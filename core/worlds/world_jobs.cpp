/*
 * Turns JSON values into import and export requests and starts each as a background file job. The
 * start functions first make the checks that can refuse a request, so a refusal leaves no job
 * behind. They then create the job, register its steps, take its cancel flag and reporter, and
 * hand it with a self-contained body to `run_file_job`. The caller gets the job id while the work
 * may still be running, so later failures are not part of that answer.
 */
#include "core/worlds/world_jobs.h"

#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "core/base/json.h"
#include "core/base/json_fields.h"
#include "core/base/owned_tasks.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/uuid.h"
#include "core/jobs/tasks.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/worlds/export_body.h"
#include "core/worlds/file_job.h"
#include "core/worlds/save_lookup.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const base::Context kContext;

// The members of a record, from an object by key (others ignored) or an
// array of exactly its N values in key order.
template <std::size_t N>
Result<std::array<const json::value*, N>> record_members(
    const json::value& value, std::string_view record,
    const std::array<std::string_view, N>& keys) {
  // The pointers lead into `value`, which must outlive them. An absent key stays null here and is
  // reported by the code that reads that member.
  std::array<const json::value*, N> members{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) members[i] = json::member(value, keys[i]);
    return members;
  }
  const json::array* items = value.if_array();
  if (!items) return fail(kContext.mismatch(value, record));
  // The two cases read differently. For three members, two values give "invalid length 2, expected
  // struct Request with 3 elements", while four give "invalid length 4, expected fewer elements in
  // array".
  if (items->size() != N)
    return fail("invalid length " + std::to_string(items->size()) + ", expected " +
                (items->size() < N
                     ? std::string(record) + " with " + std::to_string(N) + " elements"
                     : std::string("fewer elements in array")));
  for (std::size_t i = 0; i < N; ++i) members[i] = &(*items)[i];
  return members;
}

// A required text member; `record` and `key` name it when it is missing.
Result<std::string> text(const json::value& record_value, const json::value* value,
                         std::string_view key, std::string_view record) {
  // A null pointer means the member is absent; a member of the wrong type gets its error from the
  // read below.
  if (!value) return fail(kContext.missing(record_value, key, record));
  std::string found;
  KS_TRY(base::read(kContext, *value, found));
  return found;
}

}  // namespace

namespace worlds::world_import {

Result<Request> request_from_value(const json::value& value) {
  static constexpr std::string_view kRecord = "struct Request";
  // The order is part of the input format, because an array is read by position. The indexes below
  // depend on it as well.
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "source", "prefix"};
  KS_TRY_ASSIGN(auto members, record_members<3>(value, kRecord, kKeys));
  Request request;
  KS_TRY_ASSIGN(request.id, text(value, members[0], kKeys[0], kRecord));
  KS_TRY_ASSIGN(request.source, text(value, members[1], kKeys[1], kRecord));
  KS_TRY_ASSIGN(request.prefix, text(value, members[2], kKeys[2], kRecord));
  return request;
}

asio::awaitable<Result<Source>> world_import_inspect(std::string source) {
  try {
    // The closure owns its text, since `inspect` touches the disk and is run through `blocking`
    // instead of directly in the coroutine.
    auto work = [source = std::move(source)] { return inspect(source); };
    co_return co_await base::blocking(std::move(work));
  } catch (...) {
    // Exceptions end here as one fixed sentence; refusals by `inspect` itself arrive as a failed
    // Result and keep their own.
    co_return fail(std::string(kInspectInterrupted));
  }
}

asio::awaitable<Result<std::string>> world_import_start(state::AppState& state,
                                                        std::shared_ptr<state::App> app,
                                                        Request request) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(request.id));
  std::error_code error;
  // canonical resolves links and fails when the path does not exist. The folder comparison below
  // needs resolved paths, and the job works on this same path.
  const fs::path source = fs::canonical(request.source, error);
  if (error) co_return fail(std::string(kSourceGone));
  // A folder that contains the game folder would be copied into itself: source /games with game
  // folder /games/inst is refused. A ZIP cannot contain it, so files skip the test.
  if (fs::is_directory(source, error)) {
    const fs::path game = fs::canonical(instance.game_dir, error);
    if (error) co_return fail(std::string(kGameFolderUnreadable));
    if (base::lies_within(game, source)) co_return fail(std::string(kImportIntoItself));
  }
  const std::string job_id = base::new_uuid_v4();
  KS_CO_TRY_ASSIGN(jobs::Job job,
                   jobs::Job::start(app, state, job_id, {kImportUnfinished, kImportInterrupted}));
  job.register_steps({std::string(kStepCheck), std::string(kStepCopy), std::string(kStepPublish)});
  // Flag and reporter must be taken before the job is moved into `run_file_job`.
  const base::CancelFlag cancel = job.cancel_flag();

  // Captures values, not references, because the body can run after this coroutine has returned
  // and its request and instance are gone.
  auto body = [report = job.reporter(), instance_id = request.id,
               game = fs::path(instance.game_dir), source, prefix = request.prefix,
               cancel]() { return import_job(report, instance_id, game, source, prefix, cancel); };
  auto executor = co_await asio::this_coro::executor;
  base::spawn_owned(executor,
                    worlds::run_file_job(std::move(job), kImportCancelled, std::move(body)));
  co_return job_id;
}

}  // namespace worlds::world_import

namespace worlds {

namespace {

Result<Bounds> bounds_from_value(const json::value& value) {
  static constexpr std::string_view kRecord = "struct Bounds";
  static constexpr std::array<std::string_view, 6> kKeys = {"min_x", "max_x", "min_y",
                                                            "max_y", "min_z", "max_z"};
  KS_TRY_ASSIGN(auto members, record_members<6>(value, kRecord, kKeys));
  std::array<std::int32_t, 6> numbers{};
  for (std::size_t i = 0; i < 6; ++i) {
    const json::value* member = members[i];
    if (!member) return fail(kContext.missing(value, kKeys[i], kRecord));
    auto number = json::as_int(*member);
    // A number stored as a double, such as 1.0, is refused even if it is whole. The range test
    // comes before the cast, so 2147483648 is an error and does not wrap to a negative.
    if (!number || !(member->is_int64() || member->is_uint64()) || *number < INT32_MIN ||
        *number > INT32_MAX)
      return fail(kContext.mismatch(*member, "a signed 32-bit integer"));
    numbers[i] = static_cast<std::int32_t>(*number);
  }
  // Filled by position, so the order of kKeys and that of the fields in Bounds must change
  // together.
  return Bounds{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
}

}  // namespace

Result<Request> request_from_value(const json::value& value) {
  static constexpr std::string_view kRecord = "struct Request";
  static constexpr std::array<std::string_view, 6> kKeys = {"id",        "name",   "format",
                                                            "dimension", "bounds", "destination"};
  KS_TRY_ASSIGN(auto members, record_members<6>(value, kRecord, kKeys));
  Request request;
  KS_TRY_ASSIGN(request.id, text(value, members[0], kKeys[0], kRecord));
  KS_TRY_ASSIGN(request.name, text(value, members[1], kKeys[1], kRecord));
  KS_TRY_ASSIGN(request.format, text(value, members[2], kKeys[2], kRecord));
  KS_TRY_ASSIGN(request.dimension, text(value, members[3], kKeys[3], kRecord));
  // Absent and null both leave the bounds unset, which `world_export_start` accepts for "zip"
  // alone.
  if (const json::value* box = members[4]; box && !box->is_null()) {
    KS_TRY_ASSIGN(Bounds bounds, bounds_from_value(*box));
    request.bounds = bounds;
  }
  KS_TRY_ASSIGN(request.destination, text(value, members[5], kKeys[5], kRecord));
  return request;
}

asio::awaitable<Result<std::string>> world_export_start(state::AppState& state,
                                                        std::shared_ptr<state::App> app,
                                                        Request request) {
  // The format is settled first because the rules for the box depend on it.
  if (request.format != "zip" && request.format != "schem" && request.format != "obj")
    co_return fail(std::string(kBadFormat));
  // A given box is validated for every format, "zip" included; "schem" and "obj" cannot do without
  // one.
  if (request.bounds) {
    KS_CO_TRY(request.bounds->validate(request.format));
  } else if (request.format != "zip") {
    co_return fail(std::string(kBoxRequired));
  }
  KS_CO_TRY_ASSIGN(fs::path save, worlds::world(state, request.id, request.name));
  std::error_code error;
  const fs::path destination = fs::canonical(request.destination, error);
  if (error) co_return fail(std::string(kNoDestination));
  const fs::path canonical_save = fs::canonical(save, error);
  // A destination inside the save would put the export into the folder being read. Both paths are
  // canonical here, so a link cannot hide that.
  if (error || !fs::is_directory(destination, error) ||
      base::lies_within(destination, canonical_save))
    co_return fail(std::string(kBadDestination));
  KS_CO_TRY(dimension(save, request.dimension));

  const std::string job_id = base::new_uuid_v4();
  KS_CO_TRY_ASSIGN(jobs::Job job,
                   jobs::Job::start(app, state, job_id, {kExportUnfinished, kExportInterrupted}));
  job.register_steps({std::string(kStepCheck), std::string(kStepExport), std::string(kStepSave)});
  const base::CancelFlag cancel = job.cancel_flag();

  // Filled by position. It owns copies of what the export needs, with the resolved destination but
  // the save path as it was looked up.
  ExportJob work{job_id,         request.id, request.name, request.format, request.dimension,
                 request.bounds, save,       destination,  cancel};
  // `work` lives in the closure, so the reference given to `export_body` stays valid for the whole
  // run.
  auto body = [report = job.reporter(), work = std::move(work)]() {
    return export_body(report, work);
  };
  auto executor = co_await asio::this_coro::executor;
  base::spawn_owned(executor,
                    worlds::run_file_job(std::move(job), kExportCancelled, std::move(body)));
  co_return job_id;
}

}  // namespace worlds
