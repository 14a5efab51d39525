#pragma once
// Running a program confined to a few trees of the file system: what it may
// read, the one tree it may change, what it must not see, whether it reaches
// the network. On Linux the confinement is bubblewrap's namespaces with a
// seccomp filter that refuses hard links.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/spawn.h"

namespace platform {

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
};

// The system's trees every confined program reads (programs, libraries and
// their settings).
std::span<const std::filesystem::path> system_trees();

// The confinement's own arguments, up to and including the "--" before the
// program; `seccomp_descriptor` is the descriptor number the child gets the
// filter on (below zero: none).
std::vector<std::string> sandbox_arguments(const SandboxProfile& profile, int seccomp_descriptor);

// The filter that makes hard links fail, in the kernel's BPF form, as
// bubblewrap's --seccomp reads it.
Expected<std::string> hard_link_filter_program();

// Starts `request` confined by `profile`: its program and arguments run
// inside, its streams, environment, folder and group as asked. The request's
// environment changes apply to the confined program's environment as given.
Expected<SpawnedProcess> spawn_sandboxed(const SandboxProfile& profile, SpawnRequest request);

}  // namespace platform
