#include "core/worlds/world_jobs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "core/base/json.h"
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

// The members of a record, from an object by key or an array in key order.
template <std::size_t N>
std::optional<std::array<const json::value*, N>> record_members(
    const json::value& value, const std::array<std::string_view, N>& keys) {
  std::array<const json::value*, N> members{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) members[i] = json::member(value, keys[i]);
    return members;
  }
  const json::array* items = value.if_array();
  if (!items || items->size() > N) return std::nullopt;
  for (std::size_t i = 0; i < items->size(); ++i) members[i] = &(*items)[i];
  return members;
}

std::optional<std::string> text(const json::value* value) {
  if (!value) return std::nullopt;
  auto found = json::as_text(*value);
  if (!found) return std::nullopt;
  return std::string(*found);
}

}  // namespace

namespace worlds::world_import {

std::optional<Request> request_from_value(const json::value& value) {
  auto members = record_members<3>(value, {"id", "source", "prefix"});
  if (!members) return std::nullopt;
  Request request;
  auto id = text((*members)[0]), source = text((*members)[1]), prefix = text((*members)[2]);
  if (!id || !source || !prefix) return std::nullopt;
  return Request{std::move(*id), std::move(*source), std::move(*prefix)};
}

asio::awaitable<Result<Source>> world_import_inspect(std::string source) {
  try {
    auto work = [source = std::move(source)] { return inspect(source); };
    co_return co_await base::blocking(std::move(work));
  } catch (...) {
    co_return fail(std::string(kInspectInterrupted));
  }
}

asio::awaitable<Result<std::string>> world_import_start(state::AppState& state,
                                                        std::shared_ptr<state::App> app,
                                                        Request request) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(request.id));
  std::error_code error;
  const fs::path source = fs::canonical(request.source, error);
  if (error) co_return fail(std::string(kSourceGone));
  if (fs::is_directory(source, error)) {
    const fs::path game = fs::canonical(instance.game_dir, error);
    if (error) co_return fail(std::string(kGameFolderUnreadable));
    if (base::lies_within(game, source)) co_return fail(std::string(kImportIntoItself));
  }
  const std::string job_id = base::new_uuid_v4();
  KS_CO_TRY_ASSIGN(jobs::Job job,
                   jobs::Job::start(app, state, job_id, {kImportUnfinished, kImportInterrupted}));
  job.register_steps({std::string(kStepCheck), std::string(kStepCopy), std::string(kStepPublish)});
  const base::CancelFlag cancel = job.cancel_flag();

  auto body = [report = job.reporter(), instance_id = request.id,
               game = fs::path(instance.game_dir), source, prefix = request.prefix,
               cancel]() { return import_job(report, instance_id, game, source, prefix, cancel); };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, worlds::run_file_job(std::move(job), kImportCancelled, std::move(body)),
                 asio::detached);
  co_return job_id;
}

}  // namespace worlds::world_import

namespace worlds {

namespace {

std::optional<Bounds> bounds_from_value(const json::value& value) {
  auto members = record_members<6>(value, {"min_x", "max_x", "min_y", "max_y", "min_z", "max_z"});
  if (!members) return std::nullopt;
  std::array<std::int32_t, 6> numbers{};
  for (std::size_t i = 0; i < 6; ++i) {
    const json::value* member = (*members)[i];
    if (!member) return std::nullopt;
    auto number = json::as_int(*member);
    if (!number || !(member->is_int64() || member->is_uint64()) || *number < INT32_MIN ||
        *number > INT32_MAX)
      return std::nullopt;
    numbers[i] = static_cast<std::int32_t>(*number);
  }
  return Bounds{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
}

}  // namespace

std::optional<Request> request_from_value(const json::value& value) {
  auto members =
      record_members<6>(value, {"id", "name", "format", "dimension", "bounds", "destination"});
  if (!members) return std::nullopt;
  Request request;
  auto id = text((*members)[0]), name = text((*members)[1]), format = text((*members)[2]),
       dimension = text((*members)[3]), destination = text((*members)[5]);
  if (!id || !name || !format || !dimension || !destination) return std::nullopt;
  const json::value* box = (*members)[4];
  if (box && !box->is_null()) {
    auto bounds = bounds_from_value(*box);
    if (!bounds) return std::nullopt;
    request.bounds = *bounds;
  }
  request.id = std::move(*id);
  request.name = std::move(*name);
  request.format = std::move(*format);
  request.dimension = std::move(*dimension);
  request.destination = std::move(*destination);
  return request;
}

asio::awaitable<Result<std::string>> world_export_start(state::AppState& state,
                                                        std::shared_ptr<state::App> app,
                                                        Request request) {
  if (request.format != "zip" && request.format != "schem" && request.format != "obj")
    co_return fail(std::string(kBadFormat));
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
  if (error || !fs::is_directory(destination, error) ||
      base::lies_within(destination, canonical_save))
    co_return fail(std::string(kBadDestination));
  KS_CO_TRY(dimension(save, request.dimension));

  const std::string job_id = base::new_uuid_v4();
  KS_CO_TRY_ASSIGN(jobs::Job job,
                   jobs::Job::start(app, state, job_id, {kExportUnfinished, kExportInterrupted}));
  job.register_steps({std::string(kStepCheck), std::string(kStepExport), std::string(kStepSave)});
  const base::CancelFlag cancel = job.cancel_flag();

  ExportJob work{job_id,         request.id, request.name, request.format, request.dimension,
                 request.bounds, save,       destination,  cancel};
  auto body = [report = job.reporter(), work = std::move(work)]() {
    return export_body(report, work);
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, worlds::run_file_job(std::move(job), kExportCancelled, std::move(body)),
                 asio::detached);
  co_return job_id;
}

}  // namespace worlds
