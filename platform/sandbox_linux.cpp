#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/sandbox.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr std::string_view kEnv = "/usr/bin/env";
// util-linux's: sets the limits on itself inside the confinement, then runs
// the program.
constexpr std::string_view kPrlimit = "/usr/bin/prlimit";
constexpr std::string_view kCgroups = "/sys/fs/cgroup";
// Joins the process group named by its first argument, then becomes the
// rest: the confinement starts inside the group, so nothing it forks is
// outside.
constexpr std::string_view kJoinThenRun = "printf '%s' \"$$\" > \"$0\" && exec \"$@\"";
// The system's tracer, which reports the process bound's refusals for a
// user whose count the kernel keeps to itself. It runs beside the program
// (a grandchild, not its parent), so the run still ends with the program,
// stops only at the calls that make processes and threads, and writes one
// line for each of them that failed.
constexpr const char* kTracer = "/usr/bin/strace";
constexpr std::string_view kRefusedFork = "EAGAIN";
// Room for some thousands of reports between two looks at the pipe; a
// tracer that finds it full waits, and the forks with it, until the next.
constexpr int kTracerPipeBytes = 1 << 20;

// Programs, libraries and the system's settings; on a merged /usr the
// top-level program and library folders are links into it.
const std::array<fs::path, 8> kSystemTrees = {"/usr", "/etc",   "/bin",   "/sbin",
                                              "/lib", "/lib32", "/lib64", "/libx32"};

// A filter that lets every call through except those making hard links,
// which fail with EPERM, in the kernel's BPF form on a memory file.
Expected<FileDescriptor> hard_link_filter() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return std::unexpected(Error{ENOMEM, "seccomp"});
  int failed = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(link), 0);
  if (failed == 0) failed = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(linkat), 0);
  FileDescriptor memory(::memfd_create("kestrove-seccomp", MFD_CLOEXEC));
  if (failed == 0 && !memory.valid()) failed = -errno;
  if (failed == 0) failed = ::seccomp_export_bpf(filter, memory.get());
  ::seccomp_release(filter);
  if (failed != 0) return std::unexpected(Error{-failed, "seccomp"});
  if (::lseek(memory.get(), 0, SEEK_SET) != 0) return std::unexpected(Error{errno, "seccomp"});
  return memory;
}

// The text of a small file of the system's, empty when it cannot be read.
std::string small_text(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

bool write_text(const fs::path& file, std::string_view text) {
  FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  return out.valid() && write_all(out.get(), text) && out.close();
}

}  // namespace

fs::path process_cap_root() {
  const fs::path unified(kCgroups);
  std::istringstream controllers(small_text(unified / "cgroup.subtree_control"));
  for (std::string word; controllers >> word;)
    if (word == "pids") return unified;
  std::error_code error;
  if (fs::exists(unified / "pids" / "cgroup.procs", error)) return unified / "pids";
  return {};
}

// Whether this user may trace the programs it starts: the tracer is there,
// and no ptrace policy stricter than "descendants only" is set.
bool tracer_usable() {
  if (::access(kTracer, X_OK) != 0) return false;
  std::error_code error;
  const fs::path scope = "/proc/sys/kernel/yama/ptrace_scope";
  if (!fs::exists(scope, error)) return true;
  std::istringstream text(small_text(scope));
  int value = 3;
  return text >> value && value <= 1;
}

Expected<ProcessCap> ProcessCap::make(std::string_view unique, std::uint64_t processes) {
  if (::geteuid() != 0) {
    if (!tracer_usable()) return ProcessCap{};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(Error{errno, "pipe"});
    FileDescriptor reports(ends[0]), log(ends[1]);
    (void)::fcntl(log.get(), F_SETPIPE_SZ, kTracerPipeBytes);
    if (::fcntl(reports.get(), F_SETFL, O_NONBLOCK) != 0)
      return std::unexpected(Error{errno, "pipe"});
    return ProcessCap(std::move(reports), std::move(log));
  }
  const fs::path root = process_cap_root();
  if (root.empty()) return std::unexpected(Error{ENOTSUP, "pids"});
  fs::path folder = root / ("kestrove-run-" + std::string(unique));
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(Error{errno, "pids"});
  ProcessCap cap(std::move(folder));
  if (!write_text(cap.folder_ / "pids.max", std::to_string(processes)))
    return std::unexpected(Error{errno, "pids"});
  return cap;
}

ProcessCap::ProcessCap(ProcessCap&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      tracer_reports_(std::move(other.tracer_reports_)),
      tracer_log_(std::move(other.tracer_log_)),
      tracer_tail_(std::move(other.tracer_tail_)),
      tracer_refused_(std::exchange(other.tracer_refused_, false)) {}

ProcessCap& ProcessCap::operator=(ProcessCap&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, {});
    tracer_reports_ = std::move(other.tracer_reports_);
    tracer_log_ = std::move(other.tracer_log_);
    tracer_tail_ = std::move(other.tracer_tail_);
    tracer_refused_ = std::exchange(other.tracer_refused_, false);
  }
  return *this;
}

ProcessCap::~ProcessCap() {
  remove();
}

fs::path ProcessCap::join_file() const {
  return folder_.empty() ? fs::path() : folder_ / "cgroup.procs";
}

bool ProcessCap::reached() const {
  if (tracer_reports_.valid()) {
    char piece[16384];
    for (;;) {
      ssize_t got = ::read(tracer_reports_.get(), piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (tracer_refused_) continue;
      tracer_tail_.append(piece, static_cast<std::size_t>(got));
      tracer_refused_ = tracer_tail_.find(kRefusedFork) != std::string::npos;
      if (tracer_tail_.size() > kRefusedFork.size())
        tracer_tail_.erase(0, tracer_tail_.size() - kRefusedFork.size());
    }
    return tracer_refused_;
  }
  if (folder_.empty()) return false;
  std::istringstream events(small_text(folder_ / "pids.events"));
  for (std::string key, count; events >> key >> count;)
    if (key == "max") return count != "0";
  return false;
}

void ProcessCap::remove() {
  if (folder_.empty()) return;
  // What is still in the group goes now; the folder can be removed once the
  // last of them has been collected.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::istringstream members(small_text(folder_ / "cgroup.procs"));
    for (pid_t pid; members >> pid;)
      if (pid > 0) ::kill(pid, SIGKILL);
    if (::rmdir(folder_.c_str()) == 0 || errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  folder_.clear();
}

std::vector<std::string> limit_arguments(const SandboxLimits& limits) {
  if (limits == SandboxLimits{}) return {};
  std::vector<std::string> args = {std::string(kPrlimit)};
  auto bound = [&](std::string_view option, std::uint64_t value) {
    if (value > 0) args.push_back(std::string(option) + "=" + std::to_string(value));
  };
  bound("--nproc", limits.processes);
  bound("--as", limits.memory_bytes);
  bound("--cpu", limits.cpu_seconds);
  bound("--fsize", limits.file_bytes);
  args.push_back("--");
  return args;
}

Expected<std::string> hard_link_filter_program() {
  auto filter = hard_link_filter();
  if (!filter) return std::unexpected(filter.error());
  std::string program;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(filter->get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Error{errno, "seccomp"});
    if (got == 0) break;
    program.append(chunk, static_cast<std::size_t>(got));
  }
  return program;
}

std::span<const fs::path> system_trees() {
  return kSystemTrees;
}

std::vector<std::string> sandbox_arguments(const SandboxProfile& profile, int seccomp_descriptor) {
  std::vector<std::string> args = {"--unshare-all"};
  if (profile.network) args.push_back("--share-net");
  args.insert(args.end(), {"--die-with-parent", "--new-session"});
  for (const fs::path& tree : kSystemTrees) {
    std::error_code error;
    if (fs::is_symlink(tree, error)) {
      fs::path target = fs::read_symlink(tree, error);
      if (!error) args.insert(args.end(), {"--symlink", target.string(), tree.string()});
    } else if (fs::exists(tree, error)) {
      args.insert(args.end(), {"--ro-bind", tree.string(), tree.string()});
    }
  }
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc"});
  if (profile.limits.shared_memory_bytes > 0)
    args.insert(args.end(), {"--size", std::to_string(profile.limits.shared_memory_bytes),
                             "--tmpfs", "/dev/shm", "--remount-ro", "/dev"});
  for (const fs::path& tree : profile.readable)
    args.insert(args.end(), {"--ro-bind", tree.string(), tree.string()});
  if (!profile.writable.empty())
    args.insert(args.end(), {"--bind", profile.writable.string(), profile.writable.string()});
  for (const fs::path& tree : profile.also_writable)
    args.insert(args.end(), {"--bind", tree.string(), tree.string()});
  for (const fs::path& tree : profile.hidden_trees)
    args.insert(args.end(), {"--tmpfs", tree.string(), "--remount-ro", tree.string()});
  for (const fs::path& file : profile.hidden_files)
    args.insert(args.end(), {"--ro-bind", "/dev/null", file.string()});
  // The folders made to hold the mounts stay read-only too.
  args.insert(args.end(), {"--remount-ro", "/"});
  if (seccomp_descriptor >= 0)
    args.insert(args.end(), {"--seccomp", std::to_string(seccomp_descriptor)});
  return args;
}

Expected<SpawnedProcess> spawn_sandboxed(const SandboxProfile& profile, SpawnRequest request) {
  FileDescriptor filter;
  if (profile.no_hard_links) {
    auto made = hard_link_filter();
    if (!made) return std::unexpected(made.error());
    filter = std::move(*made);
  }
  // The filter is the first descriptor handed on, so the child has it as 3
  // plus those the request already passes.
  int seccomp_descriptor = -1;
  if (filter.valid()) {
    seccomp_descriptor = 3 + static_cast<int>(request.inherited_descriptors.size());
    request.inherited_descriptors.push_back(filter.get());
  }
  std::vector<std::string> args = sandbox_arguments(profile, seccomp_descriptor);
  if (!request.working_dir.empty())
    args.insert(args.end(), {"--chdir", request.working_dir.string()});
  // The confined program's environment is exactly the variables set:
  // bubblewrap adds PWD to its own, so the program starts through env -i.
  args.push_back("--");
  if (profile.refused_forks >= 0) {
    const int log = 3 + static_cast<int>(request.inherited_descriptors.size());
    request.inherited_descriptors.push_back(profile.refused_forks);
    args.insert(args.end(), {kTracer, "--daemonize", "--follow-forks", "-qqq", "--seccomp-bpf",
                             "-e", "signal=none", "-e", "trace=fork,vfork,clone,clone3", "-e",
                             "status=failed", "-o", "/proc/self/fd/" + std::to_string(log), "--"});
  }
  for (std::string& argument : limit_arguments(profile.limits)) args.push_back(std::move(argument));
  args.insert(args.end(), {std::string(kEnv), "-i", "--"});
  for (const auto& [name, value] : request.environment_changes)
    if (value) args.push_back(name + "=" + *value);
  args.push_back(std::move(request.program));
  for (std::string& argument : request.arguments) args.push_back(std::move(argument));
  request.program = kBubblewrap;
  if (!profile.process_group.empty()) {
    args.insert(args.begin(),
                {"-c", std::string(kJoinThenRun), profile.process_group.string(), kBubblewrap});
    request.program = "/bin/sh";
  }
  request.arguments = std::move(args);
  request.environment_changes.clear();
  return spawn(request);
}

}  // namespace platform
