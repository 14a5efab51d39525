#pragma once
// Taking over found versions: a copy of everything an instance needs into a
// new folder of the launcher (built in a staging folder, published by one
// rename), or a reference to the other launcher's folder in place. Source
// files are only read; their saves are read-locked while they are copied.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/jobs/tasks.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "core/worlds/external_import/external_scan.h"
#include "core/worlds/save_files.h"
#include "platform/file_descriptor.h"

namespace state {
class App;
}

namespace worlds::external_import {

inline constexpr std::string_view kStepCheckSource = jobs::kImportStepCheckSource;
inline constexpr std::string_view kStepCopyImport = jobs::kImportStepCopy;
inline constexpr std::string_view kStepRefresh = jobs::kImportStepRefresh;
inline constexpr std::string_view kInstancesUnavailable = "实例列表不可用";

struct Request {
  std::vector<std::string> keys;
  std::string mode;  // "copy" or "reference"
};
// An object ("keys", a list of texts, and "mode"; other members skipped) or
// an array of exactly those two values. A refusal says why.
Result<Request> request_from(const json::value& value);

struct Copied {
  std::string sentence;            // how many were imported, as the job ends with
  std::vector<std::string> added;  // ids of the instances added, in order
};

// The files a copy of `candidate` takes, each relative name once.
Result<std::vector<worlds::SaveFile>> collect(const Candidate& candidate,
                                              const base::CancelFlag& cancel);

// A shared lock on the save's session.lock; nothing when it has none.
Result<std::optional<platform::FileDescriptor>> readonly_world_lock(
    const std::filesystem::path& save_folder);

// Imports the candidates one after the other. Blocks.
Result<Copied> copy_candidates(const jobs::Reporter& report, state::AppState& state,
                               const std::vector<Candidate>& candidates, std::string_view mode,
                               const base::CancelFlag& cancel);

// The command: answers the job id at once.
boost::asio::awaitable<Result<std::string>> import_external_instances(
    state::AppState& state, std::shared_ptr<state::App> app, Request request);

// One candidate copied inside the caller's job, with its launch script. Blocks.
Result<state::Instance> import_pack_folder(const jobs::Reporter& report,
                                           const base::CancelFlag& cancel,
                                           const Candidate& candidate);

}  // namespace worlds::external_import
