#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/sandbox.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr std::string_view kEnv = "/usr/bin/env";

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

}  // namespace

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
  args.insert(args.end(), {"--", std::string(kEnv), "-i", "--"});
  for (const auto& [name, value] : request.environment_changes)
    if (value) args.push_back(name + "=" + *value);
  args.push_back(std::move(request.program));
  for (std::string& argument : request.arguments) args.push_back(std::move(argument));
  request.program = kBubblewrap;
  request.arguments = std::move(args);
  request.environment_changes.clear();
  return spawn(request);
}

}  // namespace platform
