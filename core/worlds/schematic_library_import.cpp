/*
 * Copies chosen files into the schematic folder and deletes single ones, one operation at a time
 * under the application's operation lock. An import has two phases: check_one must accept the
 * whole batch before import_one copies the first file. Each file is written to a temporary name in
 * the folder, flushed, and then linked to its final name, with copy_new as the fallback. A failed
 * check refuses the batch, while a failed copy is recorded for that file and the rest go on. The
 * checks are repeated at copy time because sources and folder can change between the phases.
 */
#include "core/worlds/schematic_library_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>

#include "core/base/async_mutex.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/game/versions/content_roots.h"
#include "core/state/app_state.h"
#include "core/worlds/schematic_library.h"
#include "platform/file_descriptor.h"

namespace worlds::schematics {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 256 * 1024;

// One file that passed the check phase.
struct Checked {
  fs::path source;
  std::string name;
  // Size seen by the check phase; copy_into refuses the file if it reads a different number of
  // bytes.
  std::uint64_t size = 0;
};

// Copies until the end of `in` or `limit` bytes, whichever comes first; the
// count, or the system's text of a read or write failure.
Result<std::uint64_t> copy_limited(int in, int out, std::uint64_t limit) {
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t total = 0;
  while (total < limit) {
    // Never asks for more than is left, so the total cannot pass `limit`. With a limit of 262,145
    // the first read asks for 262,144 bytes and, if that is filled, the second for 1.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    const ssize_t got = platform::retry_on_eintr([&] { return ::read(in, buffer.data(), want); });
    if (got < 0) return fail(base::last_os_error());
    if (got == 0) break;
    if (!platform::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
      return fail(base::last_os_error());
    total += static_cast<std::uint64_t>(got);
  }
  return total;
}

// O_EXCL makes the open fail when the name exists, even as a dangling link, so success means this
// call made the file. The umask narrows the 0666 mode.
Result<platform::FileDescriptor> create_new(const fs::path& path) {
  platform::FileDescriptor out(platform::retry_on_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!out.valid()) return fail(base::last_os_error());
  return out;
}

// The source opened for reading, still the regular file it was checked as: a
// FIFO or device put in its place is refused instead of blocking the copy.
Result<platform::FileDescriptor> open_source(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its kind could be checked.
  platform::FileDescriptor in(platform::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!in.valid()) return fail(base::last_os_error());
  struct stat metadata {};
  // Asks the open descriptor, not the path, so the answer holds for the file that will be read.
  if (::fstat(in.get(), &metadata) != 0) return fail(base::last_os_error());
  if (!S_ISREG(metadata.st_mode)) return fail(std::string(kSourceKindChanged));
  // Non-blocking mode was needed only for the open; it is cleared so that the copy uses ordinary
  // reads.
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(base::last_os_error());
  return in;
}

// A link refused because the file system has no hard links, as the error
// numbers of the supported systems say it.
bool links_unsupported(int error) {
  // EEXIST is not accepted here, so a name that is already taken is reported as an error and not
  // retried as a copy.
  if (error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS) return true;
  return error == 1 || error == 45 || error == 50 || error == 95 || error == 120;
}

// The open waits until a writer appears, and the loop ends when read returns 0 after the last
// writer closes. Without KESTROVE_TESTING the body is empty.
void pause_between_phases() {
#ifdef KESTROVE_TESTING
  const char* fifo = std::getenv(kImportPauseVariable);
  if (!fifo || !*fifo) return;
  platform::FileDescriptor gate(
      platform::retry_on_eintr([&] { return ::open(fifo, O_RDONLY | O_CLOEXEC); }));
  if (!gate.valid()) return;
  char byte = 0;
  while (platform::retry_on_eintr([&] { return ::read(gate.get(), &byte, 1); }) > 0) {
  }
#endif
}

// Checks one path without writing to disk; its only side effect is adding the lowered name to
// `seen`. `total` is the size of the files accepted before this one.
Result<Checked> check_one(const fs::path& folder, const std::string& path, std::uint64_t total,
                          std::set<std::string>& seen) {
  if (path.empty() || path.front() != '/') return fail(std::string(kNeedFullPath));
  const fs::path source = path;
  const std::string name = source.filename().string();
  // A path ending in a slash has an empty file name and stops here.
  if (name.empty() || !base::utf8::valid(name)) return fail(std::string(kNameUnreadable));
  KS_TRY(valid_name(name));
  auto metadata = game::versions::ensure_plain_entry(source);
  if (!metadata) return fail(base::fill(kSourceUnreadable, {name, metadata.error()}));
  if (!S_ISREG(metadata->st_mode)) return fail(std::string(kSourceNotRegular));
  const auto size = static_cast<std::uint64_t>(metadata->st_size);
  if (size == 0 || size > kMaxFileBytes) return fail(base::fill(kSourceSize, {name}));
  // Neither operand can be large enough to overflow the sum. Four files of 64 MiB reach 256 MiB
  // exactly and pass; one more byte is refused.
  if (total + size > kMaxImportTotal) return fail(std::string(kImportTotal));
  KS_TRY_ASSIGN(fs::path target, game::versions::plain_relative(folder, name));
  struct stat existing {};
  // lstat also finds a dangling link under that name. `seen` covers clashes inside the batch
  // regardless of case, such as "a.SCHEM" with "A.schem".
  if (::lstat(target.c_str(), &existing) == 0 || !seen.insert(base::utf8::lower(name)).second)
    return fail(base::fill(kNameTaken, {name}));
  return Checked{source, name, size};
}

// Copies one checked file into the temporary file and publishes it.
Result<void> copy_into(const fs::path& game_dir, const Checked& file, const fs::path& temporary) {
  auto again = game::versions::ensure_plain_entry(file.source);
  if (!again) return fail(again.error());
  if (!S_ISREG(again->st_mode)) return fail(std::string(kSourceKindChanged));
  KS_TRY_ASSIGN(platform::FileDescriptor in, open_source(file.source));
  KS_TRY_ASSIGN(platform::FileDescriptor out, create_new(temporary));
  // The extra byte reveals a source that grew past the maximum, and the limit ends the copy of one
  // that keeps growing.
  KS_TRY_ASSIGN(std::uint64_t copied, copy_limited(in.get(), out.get(), kMaxFileBytes + 1));
  if (copied > kMaxFileBytes || copied != file.size) return fail(std::string(kSourceChanged));
  // Flushed and closed before it gets its final name, so a visible schematic already has its
  // content on disk.
  if (::fsync(out.get()) != 0 || !out.close()) return fail(base::last_os_error());
  KS_TRY_ASSIGN(fs::path folder, root(game_dir, false));
  KS_TRY_ASSIGN(fs::path target, game::versions::plain_relative(folder, file.name));
  // link fails if the target exists, whereas rename would replace it. Both names are in one
  // folder.
  if (::link(temporary.c_str(), target.c_str()) == 0) return {};
  // Saved at once, because later calls may overwrite errno.
  const int error = errno;
  if (links_unsupported(error)) return copy_new(temporary, target, file.size);
  return fail(std::string(kNotSaved) + base::os_error_text(error));
}

Result<void> import_one(const fs::path& game_dir, const Checked& file) {
  KS_TRY_ASSIGN(fs::path folder, root(game_dir, true));
  KS_TRY(game::versions::plain_relative(folder, file.name));
  // The unique name avoids clashes, and the ".tmp" ending keeps a leftover file out of the
  // listing.
  KS_TRY_ASSIGN(fs::path temporary,
                game::versions::plain_relative(
                    folder, std::string(kTemporaryPrefix) + base::new_uuid_v4() + ".tmp"));
  // The temporary name is removed whatever the outcome. After a successful link the data stays
  // reachable under the target name.
  Result<void> outcome = copy_into(game_dir, file, temporary);
  ::unlink(temporary.c_str());
  return outcome;
}

}  // namespace

json::value to_json(const Imported& imported) {
  json::array names(imported.names.begin(), imported.names.end());
  json::array errors(imported.errors.begin(), imported.errors.end());
  return json::object{
      {"imported", imported.imported},
      {"names", std::move(names)},
      {"errors", std::move(errors)},
  };
}

Result<void> copy_new(const fs::path& source, const fs::path& target, std::uint64_t expected) {
  platform::FileDescriptor in(
      platform::retry_on_eintr([&] { return ::open(source.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!in.valid()) return fail(std::string(kTemporaryUnreadable) + base::last_os_error());
  auto created = create_new(target);
  // Returns without any cleanup: the target was not created here, so it must not be deleted.
  if (!created) return fail(std::string(kNotSaved) + created.error());
  platform::FileDescriptor out = std::move(*created);
  constexpr auto unlimited = std::numeric_limits<std::uint64_t>::max();
  // One byte beyond the expected length exposes a source that is too long: expecting 4 from a
  // 5-byte file copies 5 and fails. The largest value is kept as it is, since adding 1 would wrap
  // to 0.
  const std::uint64_t limit = expected == unlimited ? unlimited : expected + 1;
  // Failures are collected, not returned, so that each of them passes through the removal below.
  std::optional<std::string> failure;
  if (auto copied = copy_limited(in.get(), out.get(), limit); !copied)
    failure = std::string(kCopyFailed) + copied.error();
  else if (*copied != expected || *copied > kMaxFileBytes)
    failure = std::string(kTemporaryChanged);
  else if (::fsync(out.get()) != 0 || !out.close())
    failure = std::string(kFlushFailed) + base::last_os_error();
  if (!failure) return {};
  out.reset();
  // A target that is already gone counts as cleaned up. Otherwise the message carries both the
  // first failure and the reason the file was left behind.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return fail(base::fill(kTargetLeft, {*failure, base::last_os_error()}));
  return fail(*failure);
}

Result<Imported> import_files(const fs::path& game_dir, const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxImportFiles) return fail(std::string(kImportCount));
  KS_TRY_ASSIGN(fs::path folder, root(game_dir, true));
  std::vector<Checked> checked;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    // Returns on the first refusal, before anything is copied; the folder itself may have been
    // created by then.
    KS_TRY_ASSIGN(Checked file, check_one(folder, path, total, seen));
    total += file.size;
    checked.push_back(std::move(file));
  }
  pause_between_phases();
  Imported result;
  for (const Checked& file : checked) {
    if (auto done = import_one(game_dir, file); !done) {
      result.errors.push_back(file.name + "：" + done.error());
      continue;
    }
    result.names.push_back(file.name);
  }
  result.imported = result.names.size();
  return result;
}

boost::asio::awaitable<Result<Imported>> schematic_import(state::AppState& state, std::string id,
                                                          std::vector<std::string> paths) {
  // The guard lives in the coroutine frame, so the lock is held until the worker has finished. The
  // instance and the running game are looked up after the wait, when their state is current.
  base::AsyncMutex::Guard files = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  KS_CO_TRY(writable(state, id));
  auto work = [game_dir = fs::path(instance.game_dir), paths = std::move(paths)] {
    return import_files(game_dir, paths);
  };
  co_return co_await base::blocking(std::move(work));
}

boost::asio::awaitable<Result<void>> schematic_delete(state::AppState& state, std::string id,
                                                      std::string name) {
  base::AsyncMutex::Guard files = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(id));
  KS_CO_TRY(writable(state, id));
  // The name is resolved on the worker right before the unlink, so the checks are as fresh as
  // possible and disk access stays off the calling thread.
  auto work = [game_dir = fs::path(instance.game_dir), name = std::move(name)]() -> Result<void> {
    KS_TRY_ASSIGN(fs::path path, item_path(game_dir, name));
    if (::unlink(path.c_str()) != 0) return fail(std::string(kNotDeleted) + base::last_os_error());
    return {};
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace worlds::schematics
