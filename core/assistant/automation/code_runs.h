#pragma once
// Running the assistant's code: read-only diagnostics, write runs and
// elevated runs, each confined by the sandbox layer, with an exact
// environment, a time limit, a cancel flag, and every process it starts
// stopped when the run ends (an elevated run's by its watchdog).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel_flag.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace assistant::automation {

inline constexpr std::string_view kNoDiagnosticRuntime = "未找到诊断代码运行时，请使用内置只读工具";
inline constexpr std::string_view kDiagnosticRuntimeUnusable = "诊断运行时不可访问";
inline constexpr std::string_view kRuntimePathInvalid = "运行时路径无效";
inline constexpr std::string_view kCannotStartDiagnostic = "无法启动只读诊断：";
inline constexpr std::string_view kNoDiagnosticOutput = "无法读取诊断输出";
inline constexpr std::string_view kNoDiagnosticErrors = "无法读取诊断错误";
inline constexpr std::string_view kDiagnosticTimedOut = "只读诊断超时";
inline constexpr std::string_view kDiagnosticCancelled = "已停止只读诊断";
inline constexpr std::string_view kDiagnosticWaitFailed = "运行失败：";
inline constexpr std::string_view kReadOnlyHeader = "只读沙箱（禁止文件修改、禁止提权）";

inline constexpr std::string_view kCodeTimedOut = "运行超过 30 秒，已停止代码进程。";
inline constexpr std::string_view kCodeCancelled = "已取消代码执行，已停止代码进程。";
inline constexpr std::string_view kCodeWaitFailed = "进程错误：";
inline constexpr std::string_view kNoCodeOutput = "无法读取代码输出";
inline constexpr std::string_view kNoCodeErrors = "无法读取代码错误";

inline constexpr std::chrono::seconds kReadOnlyLimit{15};
inline constexpr std::chrono::seconds kWriteLimit{30};
// An elevated run's code has the watchdog's 30 s; the whole run, with the
// system's prompt, this long.
inline constexpr std::chrono::seconds kElevatedLimit{300};

// What every run may use, whatever its kind: processes it has at once, the
// address space and file size of each, and the size of its own /dev/shm,
// which lets one file meet the file bound before the folder is full. Each
// process's processor time is bounded by the run's own time limit.
inline constexpr std::uint64_t kRunProcesses = 128;
inline constexpr std::uint64_t kRunMemoryBytes = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kRunFileBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kRunSharedMemoryBytes = std::uint64_t{320} << 20;
// The elevated run's code has its watchdog's time.
inline constexpr std::chrono::seconds kElevatedCodeLimit{30};

// Added to the status line of a run that met a bound.
inline constexpr std::string_view kProcessCapReached =
    "代码启动的进程达到 128 个的上限，其余进程未能启动。";
inline constexpr std::string_view kCpuCapReached = "代码用尽了处理器时间上限，已被系统停止。";
inline constexpr std::string_view kFileCapReached =
    "代码写入的文件超过 256 MiB 的上限，已被系统停止。";
// Added to the status line of a run whose output was longer than the part
// of each stream that is kept.
inline constexpr std::string_view kStandardOutputCut =
    "标准输出超过 32 KiB，只保留了前 32,768 字节。";
inline constexpr std::string_view kErrorOutputCut = "错误输出超过 32 KiB，只保留了前 32,768 字节。";

// What a write run may add to the data directory's disk in all, whatever
// the number of files; the code is stopped once it has added more.
inline constexpr std::uint64_t kRunFolderBytes = std::uint64_t{1} << 30;
struct RunBounds {
  std::uint64_t folder_bytes = kRunFolderBytes;
};
// The status line of a write run stopped there:
// "代码写入数据目录的内容超过 {MiB} MiB 的上限，已停止代码进程。"
std::string folder_cap_reached(std::uint64_t bytes);

struct RunResult {
  bool failed = false;
  std::string text;
  bool operator==(const RunResult&) const = default;
};

// "未找到 {program} 运行时，请先安装或使用 Shell 操作"
std::string no_runtime(std::string_view program);
// "无法运行 {runtime}。请先安装运行时或在 PATH 中配置：{error}"
std::string cannot_run(std::string_view runtime, std::string_view error);

// The program of a runtime: "/bin/sh" as it is, a bare name from the core's
// PATH and then the usual extra program folders; empty when none exists.
std::filesystem::path resolve_program(std::string_view program);

// The programs of an elevated run come only from the system's own program
// folders: `program` as it is when it lies in one, a bare name looked up in
// them; empty when none holds it.
std::filesystem::path system_program(std::string_view program);

// The two scripts of an elevated run. They name the code and each other
// through their first argument, the administrator's copy folder, so only
// the checked copies run; the exit code goes to that folder's "status".
struct PrivilegedScripts {
  std::string limited;
  std::string runner;
};
Result<PrivilegedScripts> privileged_scripts(const std::filesystem::path& root,
                                             const std::filesystem::path& run_folder,
                                             const std::filesystem::path& program,
                                             std::string_view code_name,
                                             const std::filesystem::path& temporary);

// A diagnostic that reads the data directory (and the granted folders) and
// changes nothing, without network, for at most 15 s. Nothing stays on disk.
boost::asio::awaitable<RunResult> run_readonly_code(state::AppState& state, std::string runtime,
                                                    std::string code,
                                                    std::vector<std::string> read_paths,
                                                    base::CancelFlag cancel);

// A run that may change the data directory, for at most 30 s and, a write
// run, at most `bounds.folder_bytes` more on its disk, in a run folder of
// its own under "automation-runs" holding its code, profile and
// "output.txt". An elevated run asks for the administrator's password; the
// command the player authorises copies the code, the profile and the
// scripts into a folder of the administrator's, runs the copies only when
// each matches the digest written into that command, and hands the exit
// code and output back to be written here as the player's user.
boost::asio::awaitable<RunResult> run_code_elevated(state::AppState& state, std::string runtime,
                                                    std::string code, bool elevated,
                                                    base::CancelFlag cancel, RunBounds bounds = {});

}  // namespace assistant::automation
