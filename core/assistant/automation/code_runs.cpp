#include "core/assistant/automation/code_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "core/assistant/automation/guards.h"
#include "core/assistant/automation/sandbox_profiles.h"
#include "core/base/digests.h"
#include "core/base/folders.h"
#include "core/base/runtime.h"
#include "core/base/uuid.h"
#include "core/process/supervised_process.h"
#include "core/state/app_state.h"
#include "platform/elevation.h"
#include "platform/file_descriptor.h"
#include "platform/platform_identity.h"
#include "platform/sandbox.h"

namespace assistant::automation {
namespace {

namespace fs = std::filesystem;

struct Runtime {
  std::string_view name;
  std::string_view program;
  std::string_view flag;
  std::string_view extension;
};

constexpr Runtime kRuntimes[] = {{"python", "python3", "-c", "py"},
                                 {"javascript", "node", "-e", "mjs"},
                                 {"shell", "/bin/sh", "-c", "sh"}};

const Runtime& runtime_of(std::string_view name) {
  for (const Runtime& runtime : kRuntimes)
    if (runtime.name == name) return runtime;
  return kRuntimes[2];  // unreachable after code_guard
}

std::string core_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// The places whose contents no run sees, found under `tree` as the run
// starts: the credential trees whole, key and environment files emptied. A
// folder the scan cannot finish, too deep or unreadable, is hidden whole.
void find_hidden(const fs::path& tree, int depth, platform::SandboxProfile& profile) {
  auto unfinished = [&] { profile.hidden_trees.push_back(tree); };
  if (depth > kMaxScanDepth) return unfinished();
  std::error_code error;
  fs::directory_iterator entries(tree, error);
  if (error) return unfinished();
  for (fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return unfinished();
    const fs::path& path = entries->path();
    fs::file_status status = entries->symlink_status(error);
    if (error) return unfinished();
    const bool hidden = hidden_name(path.filename().native());
    if (fs::is_directory(status)) {
      if (hidden)
        profile.hidden_trees.push_back(path);
      else
        find_hidden(path, depth + 1, profile);
    } else if (fs::is_regular_file(status) && hidden) {
      profile.hidden_files.push_back(path);
    }
  }
  if (error) unfinished();
}

platform::SandboxProfile confinement(const fs::path& root, const fs::path& runtime_folder,
                                     const std::vector<fs::path>& read_folders, bool writes,
                                     std::chrono::seconds time_limit) {
  platform::SandboxProfile profile;
  profile.readable.push_back(runtime_folder);
  for (const fs::path& folder : read_folders) profile.readable.push_back(folder);
  if (writes)
    profile.writable = root;
  else
    profile.readable.push_back(root);
  std::error_code error;
  if (fs::is_directory(root / "skins", error)) profile.hidden_trees.push_back(root / "skins");
  find_hidden(root, 0, profile);
  for (const fs::path& folder : read_folders) find_hidden(folder, 0, profile);
  profile.network = false;
  profile.no_hard_links = true;
  profile.limits = {.processes = kRunProcesses,
                    .memory_bytes = kRunMemoryBytes,
                    .cpu_seconds = static_cast<std::uint64_t>(time_limit.count()),
                    .file_bytes = kRunFileBytes,
                    .shared_memory_bytes = kRunSharedMemoryBytes};
  return profile;
}

// The run's folder, opened once as it is made, without following a link on
// the way: everything the runner puts there or reads back afterwards goes
// through that descriptor, so code that swaps the folder (or one above it)
// for a link moves nothing of the runner's elsewhere.
class RunFolder {
 public:
  static Result<RunFolder> make(const fs::path& root, const std::string& id) {
    constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    platform::FileDescriptor top(::open(root.c_str(), kFolder));
    if (!top.valid()) return fail(base::last_os_error());
    auto opened = [&](int parent, const char* name) -> Result<platform::FileDescriptor> {
      // Run output stays private to the player.
      if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return fail(base::last_os_error());
      platform::FileDescriptor folder(::openat(parent, name, kFolder));
      if (!folder.valid()) return fail(base::last_os_error());
      return folder;
    };
    KS_TRY_ASSIGN(platform::FileDescriptor runs, opened(top.get(), "automation-runs"));
    KS_TRY_ASSIGN(platform::FileDescriptor folder, opened(runs.get(), id.c_str()));
    return RunFolder(std::move(folder), root / "automation-runs" / id);
  }

  // The path the run folder had when it was made, for what runs inside it.
  const fs::path& path() const { return path_; }

  // Replaces `name` in the folder as atomic_write does: a private temporary
  // file flushed and renamed over it; a link at the name is replaced, never
  // followed.
  Result<void> write(std::string_view name, std::string_view bytes) const {
    const std::string temporary = ".vantlock-" + base::new_uuid_v4() + ".tmp";
    platform::FileDescriptor file(::openat(folder_.get(), temporary.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           0600));
    if (!file.valid()) return fail(base::last_os_error());
    const std::string target(name);
    bool written = platform::write_all(file.get(), bytes) && ::fsync(file.get()) == 0 &&
                   file.close() &&
                   ::renameat(folder_.get(), temporary.c_str(), folder_.get(), target.c_str()) == 0;
    if (written) return {};
    std::string error = base::last_os_error();
    ::unlinkat(folder_.get(), temporary.c_str(), 0);
    return fail(std::move(error));
  }

 private:
  RunFolder(platform::FileDescriptor folder, fs::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  platform::FileDescriptor folder_;
  fs::path path_;
};

// The bound a run met, as far as the system tells: the process group's own
// count, or the signal that the kernel ends a process with at its bound.
std::string with_bounds(std::string status, int exit_status, bool processes_capped) {
  auto add = [&](std::string_view note) {
    status += "；";
    status += note;
  };
  if (processes_capped) add(kProcessCapReached);
  if (exit_status == platform::kCpuLimitStatus) add(kCpuCapReached);
  if (exit_status == platform::kFileLimitStatus) add(kFileCapReached);
  return status;
}

// What was cut of the run's output, said after its status.
std::string with_cuts(std::string status, const process::Supervised& run) {
  for (auto [cut, note] : {std::pair{run.standard_output_cut, kStandardOutputCut},
                           std::pair{run.standard_error_cut, kErrorOutputCut}}) {
    if (!cut) continue;
    status += "；";
    status += note;
  }
  return status;
}

// How much the disk of a folder has taken in since the watch began: its
// file system's used blocks, which (on the usual file systems) count what
// a write has reserved before it is flushed. No user quota is needed, so it
// holds for every user; others writing to the same disk meanwhile count as
// well, which the bound, far above what the assistant's code needs, allows.
class DiskGrowth {
 public:
  explicit DiskGrowth(const fs::path& folder) : folder_(folder), start_(used()) {}
  // Nothing when the disk could not be read at the start: all it holds
  // would otherwise count as the run's.
  std::uint64_t grown() const {
    std::optional<std::uint64_t> now = used();
    return start_ && now && *now > *start_ ? *now - *start_ : 0;
  }

 private:
  std::optional<std::uint64_t> used() const {
    struct statvfs disk {};
    if (::statvfs(folder_.c_str(), &disk) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(disk.f_blocks - disk.f_bfree) * disk.f_frsize;
  }
  fs::path folder_;
  std::optional<std::uint64_t> start_;
};

// The process group goes once its last process is collected, which may
// take a moment after the kill: not on the caller's thread.
boost::asio::awaitable<void> release(platform::ProcessCap cap) {
  auto held = std::make_shared<platform::ProcessCap>(std::move(cap));
  auto drop = [held = std::move(held)]() mutable { held.reset(); };
  co_await base::blocking(std::move(drop));
}

// Takes `notice` and its line end off the end of `text` when it is there.
bool take_notice(std::string& text, std::string_view notice) {
  const std::string line = std::string(notice) + "\n";
  if (!text.ends_with(line)) return false;
  text.erase(text.size() - line.size());
  return true;
}

struct Texts {
  std::string_view timed_out, cancelled, wait_failed;
};

// The status line, and whether the run counts as failed.
std::pair<std::string, bool> status_of(const process::Supervised& run, const Texts& texts) {
  switch (run.end) {
    case process::Supervised::End::timed_out:
      return {std::string(texts.timed_out), true};
    case process::Supervised::End::cancelled:
      return {std::string(texts.cancelled), true};
    case process::Supervised::End::wait_failed:
      return {std::string(texts.wait_failed) + run.wait_error, true};
    case process::Supervised::End::exited:
      break;
  }
  return {"退出码：" + std::to_string(run.exit_status), run.wait_status != 0};
}

// The watchdog of an elevated run: the script becomes the leader of a new
// group, and a child of it kills the whole group as soon as the cancel file
// exists, or after 150 waits of 0.2 s in any case, leaving the mark that
// tells the runner it was the watchdog's time that ended the run.
constexpr std::string_view kWatchdog =
    "setpgrp(0,0); $p=$$; $stop=shift @ARGV; $mark=shift @ARGV; if(fork==0){close STDIN;close "
    "STDOUT;close STDERR;for(1..150){select undef,undef,undef,0.2; if(-e $stop){kill "
    "9,-$p;exit}} open(my $f,'>',$mark); close $f; kill 9,-$p;exit} exec @ARGV";

// The elevated run's cut of its merged output at 65,536 bytes. Each piece
// goes on as it comes, so what the code printed before a stop is kept.
constexpr std::string_view kOutputCut =
    "$n=65536; while($n>0){$r=sysread(STDIN,$b,$n<65536?$n:65536); last unless $r; "
    "syswrite(STDOUT,$b) or last; $n-=$r}";

std::string system_path() {
  std::string path;
  for (std::string_view folder : platform::this_platform().system_program_folders) {
    if (!path.empty()) path += ':';
    path += folder;
  }
  return path;
}

}  // namespace

fs::path system_program(std::string_view program) {
  const auto folders = platform::this_platform().system_program_folders;
  fs::path given(program);
  std::error_code error;
  if (given.is_absolute()) {
    for (std::string_view folder : folders)
      if (given.parent_path() == fs::path(folder) && fs::is_regular_file(given, error))
        return given;
    return {};
  }
  if (given.has_parent_path()) return {};
  for (std::string_view folder : folders) {
    fs::path candidate = fs::path(folder) / given;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return {};
}

Result<PrivilegedScripts> privileged_scripts(const fs::path& root, const fs::path& run_folder,
                                             const fs::path& program, std::string_view code_name,
                                             const fs::path& temporary) {
  fs::path cat = system_program("cat"), perl = system_program("perl");
  if (cat.empty()) return std::unexpected(no_runtime("cat"));
  if (perl.empty()) return std::unexpected(no_runtime("perl"));
  const std::string exit_code = "\"$1\"/status/exit-code";
  PrivilegedScripts scripts;
  scripts.limited = "( " + shell_quote(program.string()) + " \"$1\"/" + shell_quote(code_name) +
                    "; result=$?; printf '%s' \"$result\" > " + exit_code + " ) 2>&1 | " +
                    shell_quote(perl.string()) + " -e " + shell_quote(kOutputCut) + "\n" +
                    "result=$(" + shell_quote(cat.string()) + " " + exit_code + ")\n" +
                    "exit \"$result\"\n";
  scripts.runner =
      "cd " + shell_quote(root.string()) + "\n" + "export HOME=" + shell_quote(root.string()) +
      " TMPDIR=" + shell_quote(temporary.string()) +
      " VANTLOCK_ROOT=" + shell_quote(root.string()) + "\n" + "exec " + shell_quote(perl.string()) +
      " -e " + shell_quote(kWatchdog) + " -- " + shell_quote((run_folder / "cancel").string()) +
      " \"$1\"/status/stopped /bin/sh \"$1\"/limited.sh \"$1\"\n";
  return scripts;
}

std::string no_runtime(std::string_view program) {
  return "未找到 " + std::string(program) + " 运行时，请先安装或使用 Shell 操作";
}

std::string cannot_run(std::string_view runtime, std::string_view error) {
  return "无法运行 " + std::string(runtime) + "。请先安装运行时或在 PATH 中配置：" +
         std::string(error);
}

fs::path resolve_program(std::string_view program) {
  if (program == "/bin/sh") return fs::path(program);
  std::vector<fs::path> folders;
  std::string path = core_path();
  std::size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    folders.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::path candidate = folder / program;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return {};
}

boost::asio::awaitable<RunResult> run_readonly_code(state::AppState& state, std::string runtime,
                                                    std::string code,
                                                    std::vector<std::string> read_paths,
                                                    base::CancelFlag cancel) {
  auto failed = [](std::string text) { return RunResult{true, std::move(text)}; };
  if (auto checked = code_guard(runtime, code); !checked) co_return failed(checked.error());
  auto root = workspace(state.data_dir());
  if (!root) co_return failed(root.error());
  const Runtime& chosen = runtime_of(runtime);
  fs::path found = resolve_program(chosen.program);
  if (found.empty()) co_return failed(std::string(kNoDiagnosticRuntime));
  std::error_code error;
  fs::path program = fs::canonical(found, error);
  if (error) co_return failed(std::string(kDiagnosticRuntimeUnusable));
  if (!program.has_parent_path() || program.parent_path() == program)
    co_return failed(std::string(kRuntimePathInvalid));
  auto read_folders = external_read_paths(read_paths, *root);
  if (!read_folders) co_return failed(read_folders.error());
  auto cap = platform::ProcessCap::make(base::new_uuid_v4(), kRunProcesses);
  if (!cap)
    co_return failed(std::string(kCannotStartDiagnostic) + base::os_error_text(cap.error().code));
  platform::SandboxProfile confined =
      confinement(*root, program.parent_path(), *read_folders, false, kReadOnlyLimit);
  confined.process_group = cap->join_file();
  confined.refused_forks = cap->refused_forks();

  platform::SpawnRequest request{.program = program.string(),
                                 .arguments = {std::string(chosen.flag), code},
                                 .environment_changes = {{"PATH", core_path()},
                                                         {"HOME", root->string()},
                                                         {"VANTLOCK_ROOT", root->string()},
                                                         {"PYTHONIOENCODING", "utf-8"},
                                                         {"PYTHONDONTWRITEBYTECODE", "1"}},
                                 .working_dir = *root,
                                 .standard_input = platform::StandardStream::null(),
                                 .standard_output = platform::StandardStream::pipe(),
                                 .standard_error = platform::StandardStream::pipe(),
                                 .own_process_group = true};
  auto spawned = platform::spawn_sandboxed(confined, std::move(request));
  if (!spawned)
    co_return failed(std::string(kCannotStartDiagnostic) +
                     base::os_error_text(spawned.error().code));
  if (!spawned->standard_output.valid()) co_return failed(std::string(kNoDiagnosticOutput));
  if (!spawned->standard_error.valid()) co_return failed(std::string(kNoDiagnosticErrors));

  // Built before the wait: temporaries inside a co_await expression are
  // not safe with every compiler.
  process::Supervision supervision{.time_limit = kReadOnlyLimit, .cancel = cancel};
  const platform::ProcessCap& held = *cap;
  supervision.on_look = [&held] { (void)held.reached(); };
  platform::FileDescriptor out = std::move(spawned->standard_output);
  platform::FileDescriptor err = std::move(spawned->standard_error);
  process::Supervised run =
      co_await process::supervise(spawned->pid, std::move(out), std::move(err), supervision);
  auto [status, run_failed] =
      status_of(run, {kDiagnosticTimedOut, kDiagnosticCancelled, kDiagnosticWaitFailed});
  if (run.end == process::Supervised::End::exited)
    status = with_bounds(std::move(status), run.exit_status, cap->reached());
  status = with_cuts(std::move(status), run);
  co_await release(std::move(*cap));
  co_return RunResult{run_failed, std::string(kReadOnlyHeader) + "\n" + status + "\nstdout:\n" +
                                      run.standard_output + "\nstderr:\n" + run.standard_error};
}

namespace {

// A write or elevated run made ready: the checked working root, the run
// folder holding the code and the profile, the program and the temporary
// folder.
struct PreparedRun {
  fs::path root;
  RunFolder folder;
  std::string id;
  std::string code_name;
  fs::path program;
  std::string profile;
  fs::path temporary;
};

// The checks, then the run folder with the code, the program, the profile
// and the temporary folder.
Result<PreparedRun> prepare_run(const fs::path& data_dir, std::string_view runtime,
                                const std::string& code, bool elevated) {
  KS_TRY(code_guard(runtime, code));
  KS_TRY_ASSIGN(fs::path root, workspace(data_dir));
  KS_TRY(reject_existing_hardlinks(root, 0));

  const Runtime& chosen = runtime_of(runtime);
  std::string id = base::new_uuid_v4();
  KS_TRY_ASSIGN(RunFolder folder, RunFolder::make(root, id));
  std::string code_name = "reviewed." + std::string(chosen.extension);
  KS_TRY(folder.write(code_name, code));

  // What runs as administrator comes from the system's folders only, never
  // from a folder of the core's PATH the player's user could change.
  fs::path program = elevated ? system_program(chosen.program) : resolve_program(chosen.program);
  if (program.empty()) return fail(no_runtime(chosen.program));
  KS_TRY_ASSIGN(std::string profile, sandbox_profile(root, !elevated));
  KS_TRY(folder.write("policy.sb", profile));
  fs::path temporary = root / "downloads" / "tmp";
  KS_TRY(base::create_folders(temporary, 0700));
  return PreparedRun{.root = std::move(root),
                     .folder = std::move(folder),
                     .id = std::move(id),
                     .code_name = std::move(code_name),
                     .program = std::move(program),
                     .profile = std::move(profile),
                     .temporary = std::move(temporary)};
}

platform::SandboxProfile write_confinement(const PreparedRun& run, bool elevated) {
  std::error_code error;
  fs::path canonical_program = fs::canonical(run.program, error);
  fs::path runtime_folder = error ? run.program.parent_path() : canonical_program.parent_path();
  return confinement(run.root, runtime_folder, {}, true,
                     elevated ? kElevatedCodeLimit : kWriteLimit);
}

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

Environment run_environment(const PreparedRun& run, bool elevated) {
  return {{"PATH", elevated ? system_path() : core_path()},
          {"PYTHONIOENCODING", "utf-8"},
          {"HOME", run.root.string()},
          {"TMPDIR", run.temporary.string()},
          {"VANTLOCK_ROOT", run.root.string()}};
}

// A started run's process and, for a write run, the process group that
// bounds it (the administrator's command makes its own).
struct StartedRun {
  platform::SpawnedProcess process;
  platform::ProcessCap cap;
};

Result<StartedRun> start_write_run(const PreparedRun& run, std::string_view runtime) {
  platform::SandboxProfile confined = write_confinement(run, false);
  platform::SpawnRequest request{.program = run.program.string(),
                                 .arguments = {(run.folder.path() / run.code_name).string()},
                                 .environment_changes = run_environment(run, false),
                                 .working_dir = run.root,
                                 .standard_input = platform::StandardStream::null(),
                                 .standard_output = platform::StandardStream::pipe(),
                                 .standard_error = platform::StandardStream::pipe(),
                                 .own_process_group = true};
  auto cap = platform::ProcessCap::make(run.id, kRunProcesses);
  if (!cap) return fail(cannot_run(runtime, base::os_error_text(cap.error().code)));
  confined.process_group = cap->join_file();
  confined.refused_forks = cap->refused_forks();
  auto spawned = platform::spawn_sandboxed(std::move(confined), std::move(request));
  if (!spawned) return fail(cannot_run(runtime, base::os_error_text(spawned.error().code)));
  return StartedRun{std::move(*spawned), std::move(*cap)};
}

// The scripts go into the run folder, and each file the player's user
// wrote is named with the digest of the bytes written, inside the very
// command the player authorises.
Result<StartedRun> start_elevated_run(const PreparedRun& run, std::string_view runtime,
                                      const std::string& code) {
  platform::SandboxProfile confined = write_confinement(run, true);
  const Environment environment = run_environment(run, true);
  KS_TRY_ASSIGN(
      PrivilegedScripts scripts,
      privileged_scripts(run.root, run.folder.path(), run.program, run.code_name, run.temporary));
  KS_TRY(run.folder.write("limited.sh", scripts.limited));
  KS_TRY(run.folder.write("runner.sh", scripts.runner));
  platform::ConfinedElevation elevation{.profile = std::move(confined),
                                        .copy_folder = platform::elevation_copy_folder(run.id),
                                        .script = "runner.sh"};
  auto checked = [&](std::string name, const std::string& bytes) {
    elevation.copies.push_back({.source = run.folder.path() / name,
                                .name = name,
                                .size = bytes.size(),
                                .sha256 = base::sha256_hex(bytes)});
  };
  checked(run.code_name, code);
  checked("policy.sb", run.profile);
  checked("limited.sh", scripts.limited);
  checked("runner.sh", scripts.runner);
  for (const auto& [name, value] : environment) elevation.environment.emplace_back(name, *value);
  auto command = platform::confined_elevated_command(elevation);
  if (!command) return fail(cannot_run(runtime, command.error().text()));
  platform::SpawnRequest request = platform::elevated_request(*command);
  request.standard_input = platform::StandardStream::null();
  request.standard_output = platform::StandardStream::pipe();
  request.standard_error = platform::StandardStream::pipe();
  request.own_process_group = true;
  auto spawned = platform::spawn(request);
  if (!spawned) return fail(cannot_run(runtime, base::os_error_text(spawned.error().code)));
  return StartedRun{std::move(*spawned), {}};
}

// The status line and whether the run failed. The administrator's command
// reports its watchdog's stop and its process bound in the last lines of
// its error output, which are taken off it.
std::pair<std::string, bool> ended_status(process::Supervised& ended, bool elevated, bool capped) {
  auto [status, run_failed] = status_of(ended, {kCodeTimedOut, kCodeCancelled, kCodeWaitFailed});
  if (ended.end != process::Supervised::End::exited) return {std::move(status), run_failed};
  bool stopped = false;
  if (elevated) {
    capped = take_notice(ended.standard_error, platform::kProcessCapNotice);
    stopped = take_notice(ended.standard_error, platform::kStoppedNotice);
  }
  if (stopped) return {with_bounds(std::string(kCodeTimedOut), 0, capped), true};
  return {with_bounds(std::move(status), ended.exit_status, capped), run_failed};
}

// The run's own stop at the folder bound comes first; what was cut of its
// output is said in every case.
std::pair<std::string, bool> final_status(process::Supervised& ended, bool elevated, bool capped,
                                          std::optional<std::uint64_t> folder_full) {
  auto [status, run_failed] = ended_status(ended, elevated, capped);
  if (folder_full && ended.end == process::Supervised::End::exited) {
    status = with_bounds(folder_cap_reached(*folder_full), 0, capped);
    run_failed = true;
  }
  return {with_cuts(std::move(status), ended), run_failed};
}

// The run's text, kept in "output.txt". The administrator's side hands its
// status back; it is written here, as the player's user, like everything
// in the run folder.
Result<std::string> record_run(const RunFolder& folder, const process::Supervised& ended,
                               const std::string& status, bool elevated) {
  if (elevated && ended.end == process::Supervised::End::exited)
    KS_TRY(folder.write("exit-code", std::to_string(ended.exit_status)));
  std::string text = status + "\n" + ended.standard_output + "\n" + ended.standard_error;
  KS_TRY(folder.write("output.txt", text));
  return text;
}

}  // namespace

std::string folder_cap_reached(std::uint64_t bytes) {
  return "代码写入数据目录的内容超过 " + std::to_string(bytes >> 20) +
         " MiB 的上限，已停止代码进程。";
}

boost::asio::awaitable<RunResult> run_code_elevated(state::AppState& state, std::string runtime,
                                                    std::string code, bool elevated,
                                                    base::CancelFlag cancel, RunBounds bounds) {
  auto failed = [](std::string text) { return RunResult{true, std::move(text)}; };
  auto prepared = prepare_run(state.data_dir(), runtime, code, elevated);
  if (!prepared) co_return failed(prepared.error());
  const PreparedRun& run = *prepared;
  // The administrator's command is stopped only by its watchdog; a write
  // run by the runner, once it has added more than its bound.
  std::optional<DiskGrowth> growth;
  if (!elevated) growth.emplace(run.root);
  auto started = elevated ? start_elevated_run(run, runtime, code) : start_write_run(run, runtime);
  if (!started) co_return failed(started.error());
  if (!started->process.standard_output.valid()) co_return failed(std::string(kNoCodeOutput));
  if (!started->process.standard_error.valid()) co_return failed(std::string(kNoCodeErrors));

  process::Supervision supervision{.time_limit = elevated ? kElevatedLimit : kWriteLimit,
                                   .cancel = cancel};
  std::function<void()> on_stop = [&run] { (void)run.folder.write("cancel", "cancel"); };
  std::optional<std::uint64_t> folder_full;
  const pid_t leader = started->process.pid;
  const platform::ProcessCap& cap = started->cap;
  supervision.on_look = [&] {
    (void)cap.reached();
    if (growth && !folder_full && growth->grown() > bounds.folder_bytes) {
      folder_full = bounds.folder_bytes;
      ::kill(-leader, SIGKILL);
    }
  };
  platform::FileDescriptor out = std::move(started->process.standard_output);
  platform::FileDescriptor err = std::move(started->process.standard_error);
  process::Supervised ended = co_await process::supervise(started->process.pid, std::move(out),
                                                          std::move(err), supervision, on_stop);
  auto [status, run_failed] = final_status(ended, elevated, started->cap.reached(), folder_full);
  co_await release(std::move(started->cap));
  auto text = record_run(run.folder, ended, status, elevated);
  if (!text) co_return failed(text.error());
  co_return RunResult{run_failed, std::move(*text)};
}

}  // namespace assistant::automation
