/*
 * Marks a running game by a locked file in its instance's folder under runtime. The lock says that
 * the game is alive; the text in the file only adds its pid and start time. The mark is taken
 * first, which gives the caller the locked descriptor that the record can then be written through.
 * Listing the games looks for marks that are locked, and waiting for a game's end means waiting to
 * get the lock oneself.
 */
#include "core/process/game_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "core/base/paths.h"
#include "platform/file_lock.h"
#include "platform/process_start.h"

namespace fs = std::filesystem;

namespace process {
namespace {

// "<pid> <start time>\n" is all a record holds.
constexpr std::size_t kMaxRecordBytes = 64;

// Takes the digits off the front of text and leaves the rest; on failure text is unchanged. Signs,
// leading spaces and values beyond 64 bits are refused.
std::optional<std::uint64_t> number(std::string_view& text) {
  std::uint64_t value = 0;
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(rest - text.data()));
  return value;
}

// The mark as found in the folder: a regular file, never a link or a pipe.
platform::FileDescriptor open_found(const fs::path& mark) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang before fstat could refuse it.
  platform::FileDescriptor file(
      ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return file;
}

std::optional<MarkedGame> held(const fs::path& mark, std::string instance_id) {
  platform::FileDescriptor file = open_found(mark);
  if (!file.valid() || !platform::whole_file_locked(file.get())) return std::nullopt;
  // From here on the game counts as running. An empty or broken record still yields an entry, with
  // pid and start time 0.
  MarkedGame game{std::move(instance_id), 0, 0, mark};
  char buffer[kMaxRecordBytes];
  const ssize_t size =
      platform::retry_on_eintr([&] { return ::pread(file.get(), buffer, sizeof buffer, 0); });
  std::string_view text(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
  auto pid = number(text);
  if (!text.starts_with(' ')) return game;
  text.remove_prefix(1);
  auto start_time = number(text);
  // "4321 98765" and a newline pass; a missing newline, text after it, or a pid of 0 or above
  // INT32_MAX leaves both numbers 0.
  if (!pid || !start_time || *pid == 0 || *pid > INT32_MAX || text != "\n") return game;
  game.pid = static_cast<std::uint32_t>(*pid);
  game.start_time = *start_time;
  return game;
}

}  // namespace

Result<fs::path> game_mark_path(const fs::path& data_dir, std::string_view instance_id) {
  return base::safe_relative(
      data_dir, "runtime/" + std::string(instance_id) + "/" + std::string(kGameMarkFile));
}

Result<std::optional<platform::FileDescriptor>> take_game_mark(const fs::path& data_dir,
                                                               std::string_view instance_id) {
  KS_TRY_ASSIGN(fs::path mark, game_mark_path(data_dir, instance_id));
  std::error_code error;
  fs::create_directories(mark.parent_path(), error);
  if (error) return fail(base::fs_error_text(error));
  // No O_TRUNC: the file may belong to a running game, and its record must survive a failed
  // attempt to take the lock.
  platform::FileDescriptor file(
      ::open(mark.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(base::last_os_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(base::last_os_error());
  if (!S_ISREG(info.st_mode)) return fail(base::os_error_text(EINVAL));
  error = platform::lock_whole_file(file.get());
  // Another holder is no error: the caller gets success with no descriptor.
  if (error == std::errc::resource_unavailable_try_again)
    return std::optional<platform::FileDescriptor>();
  if (error) return fail(base::os_error_text(error.value()));
  return std::optional<platform::FileDescriptor>(std::move(file));
}

Result<void> record_game(int mark, pid_t pid) {
  // A game that is already gone has no start time and needs no record.
  const std::uint64_t start_time = platform::process_start_time(pid).value_or(0);
  const std::string record = std::to_string(pid) + " " + std::to_string(start_time) + "\n";
  // Emptied first, so a shorter record leaves no tail of an older one, which a reader would
  // refuse.
  if (::ftruncate(mark, 0) != 0) return fail(base::last_os_error());
  if (platform::retry_on_eintr([&] { return ::pwrite(mark, record.data(), record.size(), 0); }) !=
      static_cast<ssize_t>(record.size()))
    return fail(base::last_os_error());
  return {};
}

std::vector<MarkedGame> marked_games(const fs::path& data_dir) {
  std::vector<MarkedGame> games;
  std::error_code error;
  for (fs::directory_iterator it(data_dir / "runtime", error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_symlink(error) || !it->is_directory(error)) continue;
    if (auto game = held(it->path() / kGameMarkFile, it->path().filename().string()))
      games.push_back(std::move(*game));
  }
  return games;
}

bool wait_for_game_end(const fs::path& mark) {
  // Opened for writing, as an exclusive lock needs; never created here.
  platform::FileDescriptor file(::open(mark.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // False also covers a mark that is missing or not a regular file, so it does not prove that the
  // game runs on.
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Once the lock is ours the game has let go of it; closing lets go too.
  return !platform::wait_for_whole_file(file.get());
}

}  // namespace process
