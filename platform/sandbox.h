#pragma once
// Running a program confined to a few trees of the file system: what it may
// read, the one tree it may change, what it must not see, whether it reaches
// the network. On Linux the confinement is bubblewrap's namespaces with a
// seccomp filter that refuses hard links.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/spawn.h"

namespace platform {

// What a confined program may use. Zero leaves a bound off. The kernel
// counts processes per user, and inside the sandbox's own user namespace
// only the sandbox's; it does not count the administrator's at all, whose
// runs take a ProcessCap as well.
struct SandboxLimits {
  std::uint64_t processes = 0;
  // Address space of each process.
  std::uint64_t memory_bytes = 0;
  // Processor time of each process; SIGXCPU and then SIGKILL end it.
  std::uint64_t cpu_seconds = 0;
  // The largest file a process may write; SIGXFSZ ends one that tries.
  std::uint64_t file_bytes = 0;
  // The size of the program's own /dev/shm; with it the rest of /dev is
  // read-only, so the only memory-backed place it writes is that one.
  std::uint64_t shared_memory_bytes = 0;
  bool operator==(const SandboxLimits&) const = default;
};

// The status a confined program ends with when the kernel stopped it at a
// bound: a shell's or bubblewrap's 128 plus the signal.
inline constexpr int kCpuLimitStatus = 128 + 24;   // SIGXCPU
inline constexpr int kFileLimitStatus = 128 + 25;  // SIGXFSZ

struct SandboxProfile {
  // Trees the program reads, beside the system's own.
  std::vector<std::filesystem::path> readable;
  // The one tree it may change; empty for none.
  std::filesystem::path writable;
  // Further trees it may change, bound after the readable ones, so one may
  // lie inside a readable tree.
  std::vector<std::filesystem::path> also_writable;
  // Folders shown empty and files shown without content. They are taken as
  // found when the run starts: a file renamed into such a place later keeps
  // its content visible.
  std::vector<std::filesystem::path> hidden_trees;
  std::vector<std::filesystem::path> hidden_files;
  bool network = false;
  // Creating hard links fails with EPERM.
  bool no_hard_links = true;
  SandboxLimits limits;
  // The "cgroup.procs" file of a ProcessCap the program joins before its
  // confinement starts; empty for none.
  std::filesystem::path process_group;
  // The write end a ProcessCap's tracer reports refused forks on (below
  // zero: none); the program runs under that tracer.
  int refused_forks = -1;
};

// What tells whether a run met its process bound. For the administrator, a
// control group that holds the run's processes to a number where the
// kernel's count of a user's processes does not, with the kernel's own
// count of the times a fork was refused at the bound; removed when dropped,
// once its processes are gone. For another user the sandbox's limit holds
// the run, and the kernel counts refusals nowhere a user can read: the
// program runs under the system's tracer, which writes a line to the cap's
// pipe for every fork the bound refused. Where the system does not let a
// user trace, the cap holds nothing and tells nothing.
class ProcessCap {
 public:
  ProcessCap() = default;
  // A new group of at most `processes` named by `unique` (administrator),
  // or the tracer's pipe (another user); an error when the system offers no
  // place for the group.
  static Expected<ProcessCap> make(std::string_view unique, std::uint64_t processes);
  ProcessCap(ProcessCap&& other) noexcept;
  ProcessCap& operator=(ProcessCap&& other) noexcept;
  ProcessCap(const ProcessCap&) = delete;
  ProcessCap& operator=(const ProcessCap&) = delete;
  ~ProcessCap();

  // The file a process joins the group through; empty when none is held.
  std::filesystem::path join_file() const;
  // The write end the tracer reports on; below zero when there is none.
  int refused_forks() const { return tracer_log_.valid() ? tracer_log_.get() : -1; }
  // Whether a fork was refused at the bound. Also takes what the tracer
  // wrote so far off its pipe, so it never fills: call it now and then
  // while the run lasts.
  bool reached() const;

 private:
  explicit ProcessCap(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ProcessCap(FileDescriptor reports, FileDescriptor log)
      : tracer_reports_(std::move(reports)), tracer_log_(std::move(log)) {}
  void remove();
  std::filesystem::path folder_;
  FileDescriptor tracer_reports_;
  FileDescriptor tracer_log_;
  // What reached() found on the pipe: the end of the last piece, for a
  // report cut between two reads, and whether a refusal was seen.
  mutable std::string tracer_tail_;
  mutable bool tracer_refused_ = false;
};

// Where the administrator's process groups for the pids bound live: the
// unified hierarchy when it offers the controller, else its own hierarchy;
// empty when neither is there.
std::filesystem::path process_cap_root();

// The system's trees every confined program reads (programs, libraries and
// their settings).
std::span<const std::filesystem::path> system_trees();

// The confinement's own arguments, up to and including the "--" before the
// program; `seccomp_descriptor` is the descriptor number the child gets the
// filter on (below zero: none).
std::vector<std::string> sandbox_arguments(const SandboxProfile& profile, int seccomp_descriptor);

// The program and arguments that set `limits` on the program that follows
// them, run inside the confinement (so the process count is the sandbox's
// own); empty when no bound is set.
std::vector<std::string> limit_arguments(const SandboxLimits& limits);

// The filter that makes hard links fail, in the kernel's BPF form, as
// bubblewrap's --seccomp reads it.
Expected<std::string> hard_link_filter_program();

// Starts `request` confined by `profile`: its program and arguments run
// inside, its streams, environment, folder and group as asked. The request's
// environment changes apply to the confined program's environment as given.
Expected<SpawnedProcess> spawn_sandboxed(const SandboxProfile& profile, SpawnRequest request);

}  // namespace platform
