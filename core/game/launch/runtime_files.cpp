/*
 * Checks and completes the files of an instance before launch and returns the paths the command
 * line is built from. prepare_runtime_files leads: it lists the libraries of the version document,
 * has absent ones repaired, verifies the jars and native archives, then the assets, and unpacks
 * the natives last. The first step that fails ends the work, and its sentence is returned as the
 * error. Nothing is unpacked until every check has passed.
 */
#include "core/game/launch/runtime_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include "core/base/file_read.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/game/install/install_pipeline.h"
#include "core/game/launch/natives.h"
#include "core/game/versions/json_members.h"
#include "core/jobs/job.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"
#include "core/net/transfer.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace game::launch {
namespace {

// stat follows symbolic links, so a link to a regular file counts. A missing path, a folder and a
// path that cannot be examined all give false.
bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Accepts exactly 40 lowercase hex digits. asset_problem builds a path from the hash, so this also
// keeps separators and dots out of that path and ensures that two characters exist for the folder
// name.
bool asset_hash(std::string_view hash) {
  return hash.size() == 40 && std::ranges::all_of(hash, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads at most `cap` + 1 bytes, so an oversized file is told apart without
// being held whole.
Result<std::string> read_capped(const fs::path& path, std::uintmax_t cap) {
  // Two levels of result: the outer one fails when the file cannot be read, the inner one is empty
  // when it is longer than `cap`.
  auto read = base::read_file_up_to(path, cap);
  if (!read) return fail(std::string(kAssetIndexUnreadable));
  if (!*read) return fail(std::string(kAssetIndexTooLarge));
  return std::move(**read);
}

}  // namespace

asio::awaitable<Result<void>> repair_runtime_libraries(
    const net::Client& client, std::vector<game::versions::FileSpec> missing) {
  // The work refers to `client` and `missing` instead of copying them. `missing` is a parameter
  // held in this coroutine's frame, and the co_await below ends before the frame does, so the
  // reference stays valid for all downloads.
  jobs::ItemWork fetch = [&](std::size_t index,
                             const base::CancelFlag& drop) -> asio::awaitable<Result<void>> {
    const game::versions::FileSpec& file = missing[index];
    co_return co_await net::download(client, file.url, file.path, file.sha1, drop);
  };
  // Raised only to drop the downloads still running after the first failure.
  auto drop = std::make_shared<std::atomic<bool>>(false);
  Result<void> repaired = co_await jobs::for_each_parallel(
      missing.size(), kRepairDownloadsAtOnce, std::move(fetch), std::move(drop), net::kInterrupted);
  if (!repaired) co_return fail(base::fill(kRepairIncomplete, {repaired.error()}));
  co_return Result<void>{};
}

// An `assetIndex` without a text `id` does not end the search; `assets` is tried next.
std::string asset_index_name(const json::value& document) {
  if (const json::value* index = json::member(document, "assetIndex"))
    if (auto id = json::text_member(*index, "id")) return std::string(*id);
  if (auto assets = json::text_member(document, "assets")) return std::string(*assets);
  return "legacy";
}

namespace {

// The sentence for one index entry, or none when its object is in place.
std::optional<std::string_view> asset_problem(const json::value& entry,
                                              const fs::path& objects_folder) {
  auto hash = json::text_member(entry, "hash");
  if (!hash) return game::install::kInstallAssetHashMissing;
  if (!asset_hash(*hash)) return kAssetsIncomplete;
  const std::string text_hash(*hash);
  // Objects lie in a folder named after the first two digits: a hash starting "01" is looked up as
  // "01/" plus the whole hash. Only presence is tested; the bytes are not hashed.
  if (!regular_file(objects_folder / text_hash.substr(0, 2) / text_hash)) return kAssetsIncomplete;
  return std::nullopt;
}

}  // namespace

Result<void> check_assets(const fs::path& content_root, std::string_view index_name) {
  // The name comes from the version document, so the path is resolved through safe_relative, whose
  // failure is returned before the disk is looked at.
  KS_TRY_ASSIGN(
      fs::path index_path,
      base::safe_relative(content_root, "assets/indexes/" + std::string(index_name) + ".json"));
  if (!regular_file(index_path)) return fail(std::string(kLaunchAssetIndexMissing));
  KS_TRY_ASSIGN(std::string text, read_capped(index_path, kMaxAssetIndexBytes));
  auto index = base::parse(text);
  if (!index) return fail(std::string(kAssetIndexCorrupt));
  if (!index->is_object()) return fail(std::string(kAssetIndexStructure));
  // A missing `objects` member and one that is no object, such as an array, get the same sentence.
  const json::object* objects = json::object_member(*index, "objects");
  if (!objects) return fail(std::string(kAssetIndexStructure));

  const fs::path objects_folder = content_root / "assets/objects";
  // Entries are judged in ascending order of their names, so the problem
  // reported is the same whatever order the index lists them in.
  for (const auto* entry : game::versions::sorted_members(*objects))
    if (auto problem = asset_problem(entry->value(), objects_folder))
      return fail(std::string(*problem));
  return {};
}

asio::awaitable<Result<RuntimeFiles>> prepare_runtime_files(const net::Client& client,
                                                            RuntimeFilesRequest request) {
  // The request holds only a pointer: the document must not be null and has to outlive this task.
  const json::value& document = *request.version_document;
  KS_CO_TRY_ASSIGN(game::versions::LibrarySet set,
                   game::versions::libraries(request.content_root, document));

  std::vector<game::versions::FileSpec> missing;
  for (const game::versions::FileSpec& file : set.files)
    if (!regular_file(file.path)) missing.push_back(file);
  if (!missing.empty()) {
    // Asked before `online`, so an imported instance gets its own sentence whether or not there is
    // a connection, and its files are never fetched.
    if (!request.instance.managed) co_return fail(std::string(kImportedMissingFiles));
    if (!request.online)
      co_return fail(base::fill(kOfflineMissingFiles, {std::to_string(missing.size())}));
    KS_CO_TRY(co_await repair_runtime_libraries(client, std::move(missing)));
  }

  KS_CO_TRY_ASSIGN(fs::path core_jar,
                   game::versions::version_file(request.content_root, request.core_jar_id, "jar"));
  RuntimeFiles files;
  files.class_path = std::move(set.class_path);
  files.class_path.push_back(std::move(core_jar));
  // Runs after the repair and also covers the core jar, which was not part of the list of missing
  // files checked above. std::cref spares copying both lists into the initializer list.
  for (const auto& list : {std::cref(files.class_path), std::cref(set.natives)})
    for (const fs::path& path : list.get())
      if (!regular_file(path)) co_return fail(std::string(kInstanceIncomplete));

  KS_CO_TRY_ASSIGN(files.assets_folder, base::safe_relative(request.content_root, "assets"));
  files.asset_index_name = asset_index_name(document);
  KS_CO_TRY(check_assets(request.content_root, files.asset_index_name));

  KS_CO_TRY_ASSIGN(
      files.natives_folder,
      base::safe_relative(request.data_dir, "runtime/" + request.instance.id + "/natives"));
  // A named job: g++ 12 destroys captures of a lambda built inside a
  // co_await expression twice.
  auto extract = [natives = std::move(set.natives), folder = files.natives_folder] {
    return extract_natives(natives, folder);
  };
  // Unpacking is lengthy file work, so it is passed to base::blocking and awaited instead of being
  // run directly in this task.
  Result<void> extracted = co_await base::blocking(std::move(extract));
  KS_CO_TRY(extracted);
  co_return files;
}

}  // namespace game::launch
