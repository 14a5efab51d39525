/*
 * Supplies the path of a Java of exactly the major asked for. at_hand probes the managed runtimes
 * in each storage root and then a single system candidate. When none fits, fetch_runtime downloads
 * a package, unpacks it into a staging folder, probes it there and only then moves it into place.
 * ensure_with joins both halves for a ready context, while look_up and ensure_from split them for
 * callers that start from the application state. Cancellation is polled between the steps of the
 * fetch.
 */
#include "core/game/java/java_runtimes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/game/java/java_packages.h"
#include "core/game/java/java_probe.h"
#include "core/game/java/java_storage.h"
#include "core/game/java/runtime_archive.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/path_display.h"
#include "core/state/lock_sentences.h"
#include "platform/java_locations.h"

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace game::java {

namespace {

// A null flag means that the caller cannot cancel.
bool cancelled(const base::CancelFlag& cancel) {
  return cancel && cancel->load();
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\n\v\f\r";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

bool regular_file(const fs::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode);
}

// The one system Java worth a probe.
std::string system_candidate(const EnsureContext& context) {
  // Trimming only decides whether the setting counts as set. The path is returned as written,
  // since a file name may end in spaces, and it rules out the other candidates even when its major
  // turns out wrong.
  if (!trimmed(context.configured_java).empty()) return context.configured_java;
  if (context.java_home_tool) {
    // An answer from the tool is final. It is trimmed because a command's output usually ends in a
    // newline, which would otherwise become part of the path.
    if (auto output = context.java_home_tool())
      return (fs::path(trimmed(base::utf8::lossy(*output))) / "bin/java").string();
  }
  // JAVA_HOME counts only when bin/java is a file there, so a stale value falls through to the
  // bare command.
  if (context.java_home_env) {
    fs::path candidate = fs::path(*context.java_home_env) / "bin/java";
    if (regular_file(candidate)) return candidate.string();
  }
  return "java";
}

awaitable<Result<void>> download(const EnsureContext& context, const JavaPackage& package,
                                 const fs::path& target, const base::CancelFlag& cancel) {
  auto client = java_client(context.http_client);
  if (!client) co_return fail(std::string(kAllSourcesFailed));
  co_return co_await fetch_package(std::move(*client), package, target, cancel, context.timings);
}

awaitable<Result<JavaPackage>> official(const EnsureContext& context, std::uint64_t major,
                                        const base::CancelFlag& cancel) {
  auto client = java_client(context.http_client);
  if (!client) co_return fail(std::string(kMetadataUnreachable));
  co_return co_await fetch_official_package(std::move(*client), major, context.os, context.arch,
                                            cancel, context.timings);
}

// Unpacks, verifies and moves the runtime into one root.
awaitable<std::expected<fs::path, InstallFailure>> install_into(
    const fs::path& root, std::string_view id, const std::string& staging_name,
    const fs::path& download_file, std::uint64_t major, std::string_view arch,
    const base::CancelFlag& cancel) {
  using Failure = std::unexpected<InstallFailure>;
  // A refused path becomes an invalid failure, which ends the install instead of moving it to the
  // next root.
  auto staging = game::versions::plain_relative(root, "runtimes/" + staging_name);
  if (!staging) co_return Failure(InstallFailure::invalid(staging.error()));

  IoResult<void> unpacked;
  // An exception is turned into an ordinary failure here so that fetch_runtime still reaches its
  // remove_staging call.
  try {
    unpacked = co_await install_archive(download_file, *staging, cancel);
  } catch (...) {
    co_return Failure(InstallFailure::invalid(std::string(kUnpackLost)));
  }
  if (!unpacked) co_return Failure(InstallFailure::io(unpacked.error()));
  if (cancelled(cancel)) co_return Failure(InstallFailure::invalid(std::string(kInstallCancelled)));

  auto unpacked_java = executable(*staging);
  if (!unpacked_java) co_return Failure(InstallFailure::invalid(unpacked_java.error()));
  // The probe runs the unpacked program, so one that cannot start on this machine reports 0 and
  // fails here just like one of the wrong major.
  if (co_await game::java::major(unpacked_java->string()) != major)
    co_return Failure(InstallFailure::invalid(std::string(kInstalledMajorWrong)));
  // The probe may have taken seconds, so the flag is read once more before the runtime in place is
  // touched.
  if (cancelled(cancel)) co_return Failure(InstallFailure::invalid(std::string(kInstallCancelled)));

  if (auto replaced = replace_managed_runtime(root, staging_name, major, arch); !replaced)
    co_return Failure(InstallFailure::io(replaced.error()));
  // The staging path no longer applies after the move, so the executable is searched for again
  // under the final folder.
  auto installed = executable(root / "runtimes" / std::string(id));
  if (!installed) co_return Failure(InstallFailure::invalid(installed.error()));
  co_return *installed;
}

// Removal errors are dropped so that the outcome of the install is what the caller reports. A
// staging folder that is missing, or that ensure_plain_tree refuses, is left as it is.
void remove_staging(const fs::path& root, const std::string& staging_name) {
  auto staging = game::versions::plain_relative(root, "runtimes/" + staging_name);
  struct stat metadata {};
  if (!staging || ::lstat(staging->c_str(), &metadata) != 0) return;
  if (!game::versions::ensure_plain_tree(*staging)) return;
  std::error_code ignored;
  fs::remove_all(*staging, ignored);
}

}  // namespace

awaitable<Result<std::optional<std::string>>> at_hand(const EnsureContext& context,
                                                      std::uint64_t major) {
  // An unsupported major is refused before any probe, even if the configured Java would match it.
  if (std::find(std::begin(kSupportedMajors), std::end(kSupportedMajors), major) ==
      std::end(kSupportedMajors))
    co_return fail(base::fill(kMajorUnsupported, {std::to_string(major)}));

  const std::string id = runtime_id(major, context.arch);
  // The folder name alone proves nothing, so each runtime found is probed; one that is damaged or
  // has another major is passed over for the next root.
  for (const auto& root : storage_roots(context.data_dir)) {
    auto found = executable(root / "runtimes" / id);
    if (found && co_await game::java::major(found->string()) == major)
      co_return std::optional<std::string>(found->string());
  }

  const std::string candidate = system_candidate(context);
  if (co_await game::java::major(candidate) == major)
    co_return std::optional<std::string>(candidate);
  co_return std::optional<std::string>();
}

// The context is taken by value and so lives in the coroutine frame, which keeps the reference
// held by at_hand valid across suspensions.
awaitable<Result<std::string>> ensure_with(EnsureContext context, std::uint64_t major, bool online,
                                           base::CancelFlag cancel) {
  KS_CO_TRY_ASSIGN(std::optional<std::string> found, co_await at_hand(context, major));
  if (found) co_return std::move(*found);
  co_return co_await fetch_runtime(std::move(context), major, online, std::move(cancel));
}

awaitable<Result<std::string>> fetch_runtime(EnsureContext context, std::uint64_t major,
                                             bool online, base::CancelFlag cancel) {
  const std::string major_text = std::to_string(major);
  if (!online) co_return fail(base::fill(kOfflineNeedsJava, {major_text}));

  const std::string id = runtime_id(major, context.arch);
  const std::vector<fs::path> roots = storage_roots(context.data_dir);

  // An unreadable table ends the fetch before any request; it is not treated as a table without a
  // matching row.
  auto table = read_package_table(context.package_table);
  if (!table) co_return fail(std::string(kBuiltinTableBroken));

  // chosen holds an index into roots and the root itself. Roots before that index are not tried
  // again below.
  KS_CO_TRY_ASSIGN(auto chosen, select_storage(roots, id));
  const std::size_t chosen_index = chosen.first;
  const fs::path download_file = chosen.second / "downloads/java" / (id + ".tar.gz.partial");

  bool downloaded = false;
  std::string first_failure;
  auto row = std::find_if(table->begin(), table->end(), [&](const JavaPackage& p) {
    return p.major == major && p.os == context.os && p.arch == context.arch;
  });
  if (row != table->end()) {
    auto result = co_await download(context, *row, download_file, cancel);
    if (result)
      downloaded = true;
    else
      first_failure = result.error();
  }
  // Reached both when no row matches and when the row's download failed. Cancellation is checked
  // first so that a stopped download does not lead to a metadata query. The row's error is kept so
  // that the final message can show both failures.
  if (!downloaded) {
    if (cancelled(cancel)) co_return fail(std::string(kInstallCancelled));
    auto package = co_await official(context, major, cancel);
    if (!package) co_return fail(first_failure + "\n" + package.error());
    KS_CO_TRY(co_await download(context, *package, download_file, cancel));
  }

  std::string attempts;
  auto note = [&](const fs::path& root, const std::string& text) {
    if (!attempts.empty()) attempts += "；";
    attempts += game::versions::display(root) + "：" + text;
  };
  // One download serves all the roots tried. A root that cannot be prepared is noted and skipped,
  // whatever the reason.
  for (std::size_t i = chosen_index; i < roots.size(); ++i) {
    const fs::path& root = roots[i];
    if (cancelled(cancel)) co_return fail(std::string(kInstallCancelled));
    if (auto prepared = prepare_storage(root, id); !prepared) {
      note(root, prepared.error().text);
      continue;
    }
    // The random name keeps the staging folders of separate attempts apart.
    const std::string staging_name = ".java-" + base::new_uuid_v4();
    auto installed =
        co_await install_into(root, id, staging_name, download_file, major, context.arch, cancel);
    // Whatever happened, this attempt's staging folder goes.
    remove_staging(root, staging_name);
    // The archive is deleted only after a successful install, so a failed one leaves it for a
    // retry.
    if (installed) {
      std::error_code ignored;
      fs::remove(download_file, ignored);
      // storage_fallback is measured against the first root of the list, not the chosen one: an
      // install that starts and succeeds at index 1 records true. The write's result is ignored,
      // since the runtime is already usable without the record.
      json::value record = {{"arch", context.arch},
                            {"major", major},
                            {"runtime", base::utf8::lossy(installed->native())},
                            {"storage_fallback", i != 0}};
      (void)base::atomic_write(root / "runtimes/last-install.json", json::compact(record));
      co_return installed->string();
    }
    note(root, installed.error().message);
    // Checked before the kind of failure, so a cancelled install reports the cancellation and not
    // whatever error the interruption caused.
    if (cancelled(cancel)) co_return fail(std::string(kInstallCancelled));
    // Only a storage problem is worth another root; a bad archive or a wrong major would fail the
    // same way everywhere.
    if (!installed.error().storage_problem) co_return fail(installed.error().message);
  }
  co_return fail(std::string(kNoWritableRoot) + attempts);
}

awaitable<Result<JavaAtHand>> look_up(state::AppState& state, std::uint64_t major) {
  JavaAtHand looked;
  EnsureContext& context = looked.context;
  {
    // The lock lives only in this block and is released before at_hand is awaited, so slow probes
    // do not hold up other users of the settings.
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(state::kSettingsLockBroken));
    context.configured_java = (*db)->settings.java_path;
  }
  context.data_dir = state.data_dir();
  if (const char* home = std::getenv("JAVA_HOME")) context.java_home_env = home;
  context.java_home_tool = platform::system_java_home_output;
  context.package_table = std::string(builtin_package_table());
  context.http_client = state.http_client();
  KS_CO_TRY_ASSIGN(looked.found, co_await at_hand(context, major));
  co_return looked;
}

awaitable<Result<std::string>> ensure_from(JavaAtHand looked, std::uint64_t major, bool online,
                                           base::CancelFlag cancel) {
  if (looked.found) co_return std::move(*looked.found);
  co_return co_await fetch_runtime(std::move(looked.context), major, online, std::move(cancel));
}

awaitable<Result<std::string>> ensure(state::AppState& state, std::uint64_t major, bool online,
                                      base::CancelFlag cancel) {
  // Only look_up is given the state; a later download works from the context filled there.
  KS_CO_TRY_ASSIGN(JavaAtHand looked, co_await look_up(state, major));
  co_return co_await ensure_from(std::move(looked), major, online, std::move(cancel));
}

}  // namespace game::java
