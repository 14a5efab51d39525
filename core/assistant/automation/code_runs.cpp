#include "core/assistant/automation/code_runs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "core/assistant/automation/guards.h"
#include "core/assistant/automation/sandbox_profiles.h"
#include "core/base/digests.h"
#include "core/base/folders.h"
#include "core/base/paths.h"
#include "core/base/uuid.h"
#include "core/game/base/supervised_process.h"
#include "core/state/app_state.h"
#include "platform/elevation.h"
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
// starts: the credential trees whole, key and environment files emptied.
void find_hidden(const fs::path& tree, int depth, platform::SandboxProfile& profile) {
  if (depth > kMaxScanDepth) return;
  std::error_code error;
  fs::directory_iterator entries(tree, error);
  for (fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
    const fs::path& path = entries->path();
    fs::file_status status = entries->symlink_status(error);
    if (error) break;
    std::string name = path.filename().string();
    if (fs::is_directory(status)) {
      if (name == ".ssh" || name == ".aws" || name == ".gnupg" || name == "Keychains")
        profile.hidden_trees.push_back(path);
      else
        find_hidden(path, depth + 1, profile);
    } else if (fs::is_regular_file(status)) {
      if (name.starts_with(".env") || name.ends_with(".pem") || name.ends_with(".key") ||
          name.ends_with(".p12") || name.ends_with(".pfx"))
        profile.hidden_files.push_back(path);
    }
  }
}

platform::SandboxProfile confinement(const fs::path& root, const fs::path& runtime_folder,
                                     const std::vector<fs::path>& read_folders, bool writes) {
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
  return profile;
}

struct Texts {
  std::string_view timed_out, cancelled, wait_failed;
};

// The status line, and whether the run counts as failed.
std::pair<std::string, bool> status_of(const game::Supervised& run, const Texts& texts) {
  switch (run.end) {
    case game::Supervised::End::timed_out:
      return {std::string(texts.timed_out), true};
    case game::Supervised::End::cancelled:
      return {std::string(texts.cancelled), true};
    case game::Supervised::End::wait_failed:
      return {std::string(texts.wait_failed) + run.wait_error, true};
    case game::Supervised::End::exited:
      break;
  }
  return {"退出码：" + std::to_string(run.exit_status), run.wait_status != 0};
}

// The watchdog of an elevated run: the script becomes the leader of a new
// group, and a child of it kills the whole group as soon as the cancel file
// exists, or after 150 waits of 0.2 s in any case.
constexpr std::string_view kWatchdog =
    "setpgrp(0,0); $p=$$; $stop=shift @ARGV; if(fork==0){close STDIN;close STDOUT;close "
    "STDERR;for(1..150){select undef,undef,undef,0.2; if(-e $stop){kill 9,-$p;exit}} kill "
    "9,-$p;exit} exec @ARGV";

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
  fs::path head = system_program("head"), cat = system_program("cat"),
           perl = system_program("perl");
  if (head.empty()) return std::unexpected(no_runtime("head"));
  if (cat.empty()) return std::unexpected(no_runtime("cat"));
  if (perl.empty()) return std::unexpected(no_runtime("perl"));
  const std::string exit_code = "\"$1\"/status/exit-code";
  PrivilegedScripts scripts;
  scripts.limited = "( " + shell_quote(program.string()) + " \"$1\"/" + shell_quote(code_name) +
                    "; result=$?; printf '%s' \"$result\" > " + exit_code + " ) 2>&1 | " +
                    shell_quote(head.string()) + " -c 65536\n" + "result=$(" +
                    shell_quote(cat.string()) + " " + exit_code + ")\n" + "exit \"$result\"\n";
  scripts.runner =
      "cd " + shell_quote(root.string()) + "\n" + "export HOME=" + shell_quote(root.string()) +
      " TMPDIR=" + shell_quote(temporary.string()) +
      " VANTLOCK_ROOT=" + shell_quote(root.string()) + "\n" + "exec " + shell_quote(perl.string()) +
      " -e " + shell_quote(kWatchdog) + " -- " + shell_quote((run_folder / "cancel").string()) +
      " /bin/sh \"$1\"/limited.sh \"$1\"\n";
  return scripts;
}

Result<fs::path> privileged_runner(const fs::path& root, const fs::path& run_folder,
                                   const fs::path& program, std::string_view code_name,
                                   const fs::path& temporary) {
  KS_TRY_ASSIGN(PrivilegedScripts scripts,
                privileged_scripts(root, run_folder, program, code_name, temporary));
  KS_TRY(base::atomic_write(run_folder / "limited.sh", scripts.limited));
  KS_TRY(base::atomic_write(run_folder / "runner.sh", scripts.runner));
  return run_folder / "runner.sh";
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
  auto read_folders = external_read_paths(read_paths);
  if (!read_folders) co_return failed(read_folders.error());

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
  auto spawned = platform::spawn_sandboxed(
      confinement(*root, program.parent_path(), *read_folders, false), std::move(request));
  if (!spawned)
    co_return failed(std::string(kCannotStartDiagnostic) +
                     base::os_error_text(spawned.error().code));
  if (!spawned->standard_output.valid()) co_return failed(std::string(kNoDiagnosticOutput));
  if (!spawned->standard_error.valid()) co_return failed(std::string(kNoDiagnosticErrors));

  // Built before the wait: temporaries inside a co_await expression are
  // not safe with every compiler.
  game::Supervision supervision{.time_limit = kReadOnlyLimit, .cancel = cancel};
  platform::FileDescriptor out = std::move(spawned->standard_output);
  platform::FileDescriptor err = std::move(spawned->standard_error);
  game::Supervised run =
      co_await game::supervise(spawned->pid, std::move(out), std::move(err), supervision);
  auto [status, run_failed] =
      status_of(run, {kDiagnosticTimedOut, kDiagnosticCancelled, kDiagnosticWaitFailed});
  co_return RunResult{run_failed, std::string(kReadOnlyHeader) + "\n" + status + "\nstdout:\n" +
                                      run.standard_output + "\nstderr:\n" + run.standard_error};
}

boost::asio::awaitable<RunResult> run_code_elevated(state::AppState& state, std::string runtime,
                                                    std::string code, bool elevated,
                                                    base::CancelFlag cancel) {
  auto failed = [](std::string text) { return RunResult{true, std::move(text)}; };
  if (auto checked = code_guard(runtime, code); !checked) co_return failed(checked.error());
  auto root = workspace(state.data_dir());
  if (!root) co_return failed(root.error());
  if (auto scanned = reject_existing_hardlinks(*root, 0); !scanned)
    co_return failed(scanned.error());

  const Runtime& chosen = runtime_of(runtime);
  // Run output stays private to the player.
  if (auto made = base::create_folders(*root / "automation-runs", 0700); !made)
    co_return failed(made.error());
  const std::string run_id = base::new_uuid_v4();
  const fs::path run_folder = *root / "automation-runs" / run_id;
  if (auto made = base::create_folders(run_folder, 0700); !made) co_return failed(made.error());
  const std::string code_name = "reviewed." + std::string(chosen.extension);
  const fs::path code_file = run_folder / code_name;
  if (auto written = base::atomic_write(code_file, code); !written)
    co_return failed(written.error());

  // What runs as administrator comes from the system's folders only, never
  // from a folder of the core's PATH the player's user could change.
  fs::path program = elevated ? system_program(chosen.program) : resolve_program(chosen.program);
  if (program.empty()) co_return failed(no_runtime(chosen.program));
  auto profile_text = sandbox_profile(*root, !elevated);
  if (!profile_text) co_return failed(profile_text.error());
  if (auto written = base::atomic_write(run_folder / "policy.sb", *profile_text); !written)
    co_return failed(written.error());
  const fs::path temporary = *root / "downloads" / "tmp";
  if (auto made = base::create_folders(temporary, 0700); !made) co_return failed(made.error());

  std::error_code error;
  fs::path canonical_program = fs::canonical(program, error);
  fs::path runtime_folder = error ? program.parent_path() : canonical_program.parent_path();
  platform::SandboxProfile confined = confinement(*root, runtime_folder, {}, true);
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {
      {"PATH", elevated ? system_path() : core_path()},
      {"PYTHONIOENCODING", "utf-8"},
      {"HOME", root->string()},
      {"TMPDIR", temporary.string()},
      {"VANTLOCK_ROOT", root->string()}};
  platform::SpawnRequest request{.program = program.string(),
                                 .arguments = {code_file.string()},
                                 .environment_changes = environment,
                                 .working_dir = *root,
                                 .standard_input = platform::StandardStream::null(),
                                 .standard_output = platform::StandardStream::pipe(),
                                 .standard_error = platform::StandardStream::pipe(),
                                 .own_process_group = true};
  platform::Expected<platform::SpawnedProcess> spawned;
  if (elevated) {
    auto scripts = privileged_scripts(*root, run_folder, program, code_name, temporary);
    if (!scripts) co_return failed(scripts.error());
    auto runner = privileged_runner(*root, run_folder, program, code_name, temporary);
    if (!runner) co_return failed(runner.error());
    // Each file the player's user wrote is named with the digest of the
    // bytes written, inside the very command the player authorises.
    platform::ConfinedElevation run{.profile = std::move(confined),
                                    .copy_folder = platform::elevation_copy_folder(run_id),
                                    .script = "runner.sh"};
    auto checked = [&](std::string name, const std::string& bytes) {
      run.copies.push_back({.source = run_folder / name,
                            .name = name,
                            .size = bytes.size(),
                            .sha256 = base::sha256_hex(bytes)});
    };
    checked(code_name, code);
    checked("policy.sb", *profile_text);
    checked("limited.sh", scripts->limited);
    checked("runner.sh", scripts->runner);
    for (const auto& [name, value] : environment) run.environment.emplace_back(name, *value);
    auto command = platform::confined_elevated_command(run);
    if (!command) co_return failed(cannot_run(runtime, command.error().text()));
    request = platform::elevated_request(*command);
    request.standard_input = platform::StandardStream::null();
    request.standard_output = platform::StandardStream::pipe();
    request.standard_error = platform::StandardStream::pipe();
    request.own_process_group = true;
    spawned = platform::spawn(request);
  } else {
    spawned = platform::spawn_sandboxed(std::move(confined), std::move(request));
  }
  if (!spawned) co_return failed(cannot_run(runtime, base::os_error_text(spawned.error().code)));
  if (!spawned->standard_output.valid()) co_return failed(std::string(kNoCodeOutput));
  if (!spawned->standard_error.valid()) co_return failed(std::string(kNoCodeErrors));

  const fs::path cancel_file = run_folder / "cancel";
  game::Supervision supervision{.time_limit = elevated ? kElevatedLimit : kWriteLimit,
                                .cancel = cancel};
  std::function<void()> on_stop = [cancel_file] {
    (void)base::atomic_write(cancel_file, "cancel");
  };
  platform::FileDescriptor out = std::move(spawned->standard_output);
  platform::FileDescriptor err = std::move(spawned->standard_error);
  game::Supervised run =
      co_await game::supervise(spawned->pid, std::move(out), std::move(err), supervision, on_stop);
  auto [status, run_failed] = status_of(run, {kCodeTimedOut, kCodeCancelled, kCodeWaitFailed});
  // The administrator's side hands its status back; it is written here, as
  // the player's user, like everything in the run folder.
  if (elevated && run.end == game::Supervised::End::exited)
    if (auto written =
            base::atomic_write(run_folder / "exit-code", std::to_string(run.exit_status));
        !written)
      co_return failed(written.error());
  std::string text = status + "\n" + run.standard_output + "\n" + run.standard_error;
  if (auto written = base::atomic_write(run_folder / "output.txt", text); !written)
    co_return failed(written.error());
  co_return RunResult{run_failed, std::move(text)};
}

}  // namespace assistant::automation
