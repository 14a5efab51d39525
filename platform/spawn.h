#pragma once
// Starting child processes. Every process the core starts (games, loader
// installers, Java probes, system tools, the desktop's opener) goes through
// here, so each one begins the same way: with default signal dispositions
// and an empty signal mask, whatever the core ignores or blocks, and with no
// descriptor of the core beyond its three standard streams and the ones the
// request names.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace platform {

// Where one standard stream of the child goes.
struct StandardStream {
  enum class Kind { null, pipe, file, inherited };
  Kind kind = Kind::null;
  std::filesystem::path file;  // for Kind::file

  // The null device: input reads nothing, output is dropped.
  static StandardStream null() { return {}; }
  // A pipe whose other end the caller gets.
  static StandardStream pipe() { return {Kind::pipe, {}}; }
  // The caller's own stream, shared with the child.
  static StandardStream inherited() { return {Kind::inherited, {}}; }
  // A file read from, or (for output) appended to and created when missing.
  static StandardStream to_file(std::filesystem::path path) {
    return {Kind::file, std::move(path)};
  }
};

struct SpawnRequest {
  // A path, or a bare name looked up on the search path.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> arguments;
  // Variables to set (a value) or remove (nothing); the child inherits every
  // other variable of the core, in the core's order, and then the set ones.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
  // Where the child starts; empty: the core's working folder.
  std::filesystem::path working_dir;
  StandardStream standard_input;
  StandardStream standard_output;
  StandardStream standard_error;
  // Descriptors of the core the child keeps, as descriptors 3, 4, ... in
  // this order; they share their open file descriptions (and so any lock on
  // them) with the core's.
  std::vector<int> inherited_descriptors;
  // As the leader of a group of its own (group id = process id), so that the
  // child and everything it starts can be signalled together.
  bool own_process_group = false;
};

struct SpawnedProcess {
  pid_t pid = 0;
  // The core's ends of the streams asked for as pipes; invalid otherwise.
  FileDescriptor standard_input;
  FileDescriptor standard_output;
  FileDescriptor standard_error;
};

// Starts the request's program; the error carries the system's error number.
Expected<SpawnedProcess> spawn(const SpawnRequest& request);

// Waits for the child to end and collects it; its raw wait status, or
// nothing when the wait failed.
std::optional<int> reap(pid_t pid);

// A descriptor that becomes readable once the child has ended (it is still
// to be collected with reap), so that an event loop can wait for the end
// without a thread of its own; invalid where the system has none.
FileDescriptor process_end_descriptor(pid_t pid);

// Collects the child whenever it ends, without anyone waiting for it.
void reap_in_background(pid_t pid);

}  // namespace platform
