/*
 * Keeps agent jars in the data directory and turns them into JVM arguments. An import checks the
 * player's jar through one open descriptor, copies it under a generated name and then appends a
 * disabled entry to the instance's options file, all while holding the state's operation lock. At
 * launch, args builds arguments from the enabled entries, and maximize_agent does the same for the
 * built-in jar after refreshing its copy on disk. Stored names become paths through agent_path,
 * which refuses anything but a plain jar name.
 */
#include "core/game/launch/java_agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <memory>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/state/app_state.h"
#include "platform/file_descriptor.h"

namespace game::launch {
std::string_view jar();  // generated from the agent's build at build time
}

namespace fs = std::filesystem;

namespace game::launch {

namespace {

// Bounds the memory an imported jar's manifest can take; a premain line after this many bytes is
// not found.
constexpr std::size_t kMaxManifestBytes = 65'536;

// Discarding closes the archive without writing anything back, which fits one opened just for
// reading.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Looks for a line that starts with the key in any letter case, ending in "\n" or "\r\n"; the
// class name after the colon is not examined. The key constant has to stay lower case, since only
// the manifest's side is lowered. After the last line start becomes size + 1, which ends the loop.
bool has_premain_line(std::string_view manifest) {
  static constexpr std::string_view kKey = "premain-class:";
  std::size_t start = 0;
  while (start <= manifest.size()) {
    std::size_t end = manifest.find('\n', start);
    if (end == std::string_view::npos) end = manifest.size();
    std::string_view line = manifest.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kKey.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < kKey.size() && matches; ++i) {
      matches = base::lower(line[i]) == kKey[i];
    }
    if (matches) return true;
  }
  return false;
}

// Checks that the open file is a jar naming a premain class.
Result<void> check_jar(int fd) {
  // libzip closes the descriptor it is given, while the caller still needs its own for the copy
  // into the store.
  platform::FileDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return fail(base::last_os_error());
  int error = 0;
  // The archive takes the copy over once it is open.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(copy.get(), ZIP_RDONLY, &error));
  if (!archive) return fail(std::string(kNotAJar));
  // Released only after a successful open: on failure the copy still has to close the descriptor,
  // and keeping it now would close it twice.
  copy.release();
  zip_int64_t index = zip_name_locate(archive.get(), "META-INF/MANIFEST.MF", 0);
  if (index < 0) return fail(std::string(kNoManifest));
  // Declared after the archive and so destroyed before it, which closes the entry while its
  // archive is still open.
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return fail(zip_strerror(archive.get()));
  std::string manifest;
  char buffer[8192];
  // A read may return less than asked for, so the loop goes on until zero marks the end or the
  // limit is reached.
  while (manifest.size() < kMaxManifestBytes) {
    const auto want = std::min(sizeof buffer, kMaxManifestBytes - manifest.size());
    zip_int64_t got = zip_fread(entry.get(), buffer, want);
    if (got < 0) return fail(zip_file_strerror(entry.get()));
    if (got == 0) break;
    manifest.append(buffer, static_cast<std::size_t>(got));
  }
  if (!base::utf8::valid(manifest)) return fail(base::os_error_text(EILSEQ));
  if (!has_premain_line(manifest)) return fail(std::string(kNoPremainClass));
  return {};
}

// Reads the options file and later rewrites it, so the caller must hold the operation lock for the
// whole call.
Result<Options> import_agent(state::AppState& state, const std::string& id,
                             const std::string& source) {
  struct stat own {};
  // lstat looks at a link itself, so a symbolic link is refused here. Checking the type before
  // opening also avoids a FIFO, whose open would wait for a writer.
  if (::lstat(source.c_str(), &own) != 0) return fail(base::last_os_error());
  if (!S_ISREG(own.st_mode) || static_cast<std::uintmax_t>(own.st_size) > kMaxAgentBytes)
    return fail(std::string(kNotAPlainJar));

  // Opened without following a link, and checked again, so the file read is the one looked at.
  platform::FileDescriptor file(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return fail(base::last_os_error());
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail(base::last_os_error());
  if (!S_ISREG(opened.st_mode) || static_cast<std::uintmax_t>(opened.st_size) > kMaxAgentBytes)
    return fail(std::string(kNotAPlainJar));
  KS_TRY(check_jar(file.get()));

  // A fresh name keeps two imports with the same file name apart, and its ending satisfies
  // agent_path.
  const std::string stored_name = base::new_uuid_v4() + ".jar";
  std::error_code error;
  fs::create_directories(state.data_dir() / "agents", error);
  if (error) return fail(base::fs_error_text(error));
  KS_TRY_ASSIGN(fs::path target, agent_path(state.data_dir(), stored_name));
  // Copies from the descriptor that was just checked; opening the path again could reach a
  // different file.
  KS_TRY(base::atomic_copy(file.get(), target, 0644));

  KS_TRY_ASSIGN(Options options, load(state, id));
  if (options.agents.size() >= kMaxAgents) return fail(std::string(kTooManyAgents));
  // The original file name is kept for display, made valid UTF-8 because it goes into JSON.
  options.agents.push_back(
      Agent{base::utf8::lossy(fs::path(source).filename().string()), stored_name, false, ""});
  KS_TRY_ASSIGN(fs::path options_file, path(state, id));
  KS_TRY(base::atomic_write(options_file, write_options(options)));
  return options;
}

}  // namespace

// Names also come from options files on disk, so they are checked at each use: "a/b.jar" and
// "a.zip" are both refused.
Result<fs::path> agent_path(const fs::path& data_dir, std::string_view file) {
  if (file.empty() || file.find_first_of("/\\") != std::string_view::npos ||
      !file.ends_with(".jar"))
    return fail(std::string(kAgentFileInvalid));
  return base::safe_relative(data_dir, "agents/" + std::string(file));
}

// A disabled agent is skipped before its file is looked at, so a lost jar matters only while its
// agent is enabled. One missing enabled jar fails the whole list, with the agent's name in the
// message.
Result<std::vector<std::string>> args(const std::vector<Agent>& agents, const fs::path& data_dir) {
  std::vector<std::string> out;
  for (const Agent& agent : agents) {
    if (!agent.enabled) continue;
    KS_TRY_ASSIGN(fs::path jar, agent_path(data_dir, agent.file));
    std::error_code error;
    if (!fs::is_regular_file(jar, error)) {
      return fail(base::fill(kAgentMissing, {agent.name}));
    }
    std::string argument = "-javaagent:" + jar.string();
    if (!agent.args.empty()) argument += "=" + agent.args;
    out.push_back(std::move(argument));
  }
  return out;
}

std::string_view builtin_window_agent() {
  return game::launch::jar();
}

Result<std::string> maximize_agent(const fs::path& data_dir) {
  KS_TRY_ASSIGN(fs::path target, agent_path(data_dir, kWindowAgentFile));
  const std::string_view builtin = builtin_window_agent();
  // Reading one byte more than the built-in jar is enough to tell them apart.
  std::ifstream in(target, std::ios::binary);
  std::string on_disk(builtin.size() + 1, '\0');
  in.read(on_disk.data(), static_cast<std::streamsize>(on_disk.size()));
  // The stream is still good only if all size + 1 bytes were read, meaning the file is too long.
  // For a 100-byte built-in jar, an equal file stops at 100 bytes and is compared at that length,
  // and a missing one becomes empty; both other cases lead to a rewrite.
  on_disk.resize(in ? on_disk.size()
                    : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (on_disk != builtin) KS_TRY(base::atomic_write(target, builtin));
  return "-javaagent:" + target.string();
}

boost::asio::awaitable<Result<Options>> import_java_agent(state::AppState& state, std::string id,
                                                          std::string source) {
  // Held until the coroutine ends, so an import and save_launch_options cannot overwrite each
  // other's changes to the options file.
  auto guard = co_await state.operation_lock().lock();
  auto work = [&state, id = std::move(id), source = std::move(source)] {
    return import_agent(state, id, source);
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace game::launch
