/*
 * Turns tokens from earlier inspections into imported mods. All tokens are resolved and checked
 * against the instance before the first file is copied, so one unsuitable JAR stops the whole
 * batch. Copying and importing then run on a blocking worker while the operation lock is held.
 */
#include "core/content/packs/drop_install_jars.h"

#include <filesystem>

#include "core/base/async_mutex.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/content/catalog/environment.h"
#include "core/content/folders/instance_content.h"
#include "core/content/packs/file_drop.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;

namespace content::packs {
namespace {

constexpr std::string_view kTokenCount = "一次请选择 1–30 个 JAR。";
constexpr std::string_view kNotMatching = "请选择匹配的模组实例，并确认未识别的 JAR 用途。";
constexpr std::string_view kImportInterrupted = "模组导入中断";
constexpr std::size_t kMaxJarTokens = 30;

// Removes the staging folder whatever way the copy ends.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

Result<std::uint64_t> copy_and_import(state::AppState& state, const std::string& id,
                                      const std::vector<Source>& records) {
  // A fresh folder for each call keeps batches apart. It is declared first so that it outlives the
  // import, which reads the copies from it.
  StagingFolder staging{state.data_dir() / "downloads" / "dropped" / base::new_uuid_v4()};
  // The snapshot takes a cancel flag; this one stays false, so the copy runs to its end or to an
  // error.
  const base::CancelFlag never = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> copies;
  copies.reserve(records.size());
  for (const Source& record : records) {
    KS_TRY_ASSIGN(fs::path copy, snapshot(never, record, staging.path));
    copies.push_back(base::utf8::lossy(copy.string()));
  }
  return content::folders::import(state, id, "mods", copies);
}

}  // namespace

boost::asio::awaitable<Result<std::uint64_t>> drop_install_jars(state::AppState& state,
                                                                std::vector<std::string> tokens,
                                                                std::string id,
                                                                bool allow_unknown) {
  if (tokens.empty() || tokens.size() > kMaxJarTokens) co_return fail(std::string(kTokenCount));
  std::vector<Source> records;
  records.reserve(tokens.size());
  for (const std::string& token : tokens) {
    KS_CO_TRY_ASSIGN(Source record, source(token));
    records.push_back(std::move(record));
  }
  KS_CO_TRY_ASSIGN(content::catalog::Environment environment,
                   content::catalog::environment(state, id));
  if (environment.loaders.empty()) co_return fail(std::string(kNotMatching));
  for (const Source& record : records) {
    // The instance may have changed since the inspection, so the match is tested anew. An
    // unrecognized JAR also needs the caller's explicit consent.
    if (record.kind != "jar" || !compatible(record.loaders, environment.loaders) ||
        (record.unknown_jar && !allow_unknown))
      co_return fail(std::string(kNotMatching));
  }

  base::AsyncMutex::Guard held = co_await state.operation_lock().lock();
  // The captured references point into the coroutine's frame, which stays alive while the worker
  // is awaited.
  auto work = [&state, &id, &records]() -> Result<std::uint64_t> {
    try {
      return copy_and_import(state, id, records);
    } catch (...) {
      return fail(std::string(kImportInterrupted));
    }
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace content::packs
