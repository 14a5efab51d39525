/*
 * Starts children with posix_spawn and collects them with waitpid. spawn() first records what the
 * child has to do: connect its streams, place the inherited descriptors, change folder, and,
 * outside Apple systems, close the rest. The child carries out these file actions in the order
 * they were added, so that order is part of the behaviour. The first error skips the setup steps
 * after it and is returned. A started child has to be collected once, by reap() or
 * reap_in_background().
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string_view>
#include <thread>

#include "platform/spawn.h"
#include "platform/web_engine_options.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace platform {
namespace {

// The core's environment with the request's changes. The web engine's own
// options are ours, for our web process only: no child inherits them.
std::vector<std::string> child_environment(const SpawnRequest& request) {
  // std::less<> lets the lookup below take a string_view without building a string for each entry.
  std::set<std::string, std::less<>> changed;
  for (const auto& [name, value] : request.environment_changes) changed.insert(name);
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    if (!changed.contains(text.substr(0, text.find('='))) && !is_web_engine_option(text))
      out.emplace_back(text);
  }
  // A set variable was dropped above along with the removed ones, so it appears once, with its new
  // value; a name without a value just stays out.
  for (const auto& [name, value] : request.environment_changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The result points into `texts`, which must outlive it unchanged. The null at the end is how argv
// and envp mark their length.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Owns the two posix_spawn objects, so that each return from spawn() destroys them. A copy would
// destroy them twice, hence the deleted copying.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Connects one standard stream of the child; a pipe's other end goes to `ours`.
int connect(SpawnSetup& setup, int target, const StandardStream& stream, FileDescriptor& ours,
            std::vector<FileDescriptor>& child_ends) {
  const bool input = target == STDIN_FILENO;
  switch (stream.kind) {
    case StandardStream::Kind::inherited:
      return 0;
    case StandardStream::Kind::null:
      return posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                              input ? O_RDONLY : O_WRONLY, 0);
    // The child opens the file, so a path that cannot be opened surfaces as the error of the spawn
    // call. The action comes before the change of folder, so a relative path counts from the
    // core's folder.
    case StandardStream::Kind::file:
      return posix_spawn_file_actions_addopen(setup.actions(), target, stream.file.c_str(),
                                              input ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND,
                                              0600);
    case StandardStream::Kind::pipe: {
      auto pipe = make_pipe();
      if (!pipe) return errno;
      FileDescriptor& child_end = input ? pipe->read_end : pipe->write_end;
      // This only records the descriptor's number; the duplication happens during the spawn, so
      // the child's end goes to `child_ends` to stay open until then.
      const int error = posix_spawn_file_actions_adddup2(setup.actions(), child_end.get(), target);
      ours = std::move(input ? pipe->write_end : pipe->read_end);
      child_ends.push_back(std::move(child_end));
      return error;
    }
  }
  return EINVAL;
}

}  // namespace

Expected<SpawnedProcess> spawn(const SpawnRequest& request) {
  SpawnedProcess spawned;
  // The child's ends stay open until the spawn has duplicated them.
  std::vector<FileDescriptor> child_ends;
  SpawnSetup setup;
  int error =
      connect(setup, STDIN_FILENO, request.standard_input, spawned.standard_input, child_ends);
  if (!error)
    error =
        connect(setup, STDOUT_FILENO, request.standard_output, spawned.standard_output, child_ends);
  if (!error)
    error =
        connect(setup, STDERR_FILENO, request.standard_error, spawned.standard_error, child_ends);
  // Copies above every target first, so that no move onto 3, 4, ... can
  // overwrite a descriptor still to be moved; the spawn gives each its place.
  const int first_free = STDERR_FILENO + 1 + static_cast<int>(request.inherited_descriptors.size());
  std::vector<FileDescriptor> copies;
  for (std::size_t i = 0; !error && i < request.inherited_descriptors.size(); ++i) {
    FileDescriptor copy(::fcntl(request.inherited_descriptors[i], F_DUPFD_CLOEXEC, first_free));
    if (!copy.valid()) {
      error = errno;
      break;
    }
    // The duplicate on its target loses the copy's close-on-exec flag and so survives into the
    // program. The closing of everything from first_free on must be added after this, as it takes
    // the copies away.
    error = posix_spawn_file_actions_adddup2(setup.actions(), copy.get(),
                                             STDERR_FILENO + 1 + static_cast<int>(i));
    copies.push_back(std::move(copy));
  }
  if (!error && !request.working_dir.empty())
    error = posix_spawn_file_actions_addchdir_np(setup.actions(), request.working_dir.c_str());

  // The signal mask, signal defaults and process group in the attributes count only when their
  // flag is set here.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // Descriptors a library opened without close-on-exec must not leak either.
  if (!error) error = posix_spawn_file_actions_addclosefrom_np(setup.actions(), first_free);
#endif
  // The core ignores SIGPIPE (a closed host pipe must not end it); its
  // children start as any program expects to.
  sigset_t every_signal, no_signal;
  // Ignored signals stay ignored across an exec, unlike handlers, so they have to be reset
  // explicitly.
  sigfillset(&every_signal);
  sigemptyset(&no_signal);
  if (!error) error = posix_spawnattr_setsigdefault(setup.attributes(), &every_signal);
  if (!error) error = posix_spawnattr_setsigmask(setup.attributes(), &no_signal);
  if (request.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own process id.
    if (!error) error = posix_spawnattr_setpgroup(setup.attributes(), 0);
  }
  if (!error) error = posix_spawnattr_setflags(setup.attributes(), flags);
  if (error) return std::unexpected(Error{error, {}});

  std::vector<std::string> argument_texts;
  argument_texts.reserve(request.arguments.size() + 1);
  argument_texts.push_back(request.program);
  argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
  // The text vectors stay untouched from here to the spawn call, as the pointer arrays refer into
  // them.
  auto argv = pointers(argument_texts);
  auto environment_texts = child_environment(request);
  auto envp = pointers(environment_texts);

  // A bare name is searched on the core's own PATH, not on one set by the request's changes.
  const bool bare_name = request.program.find('/') == std::string::npos;
  error = (bare_name ? ::posix_spawnp : ::posix_spawn)(&spawned.pid, request.program.c_str(),
                                                       setup.actions(), setup.attributes(),
                                                       argv.data(), envp.data());
  if (error) return std::unexpected(Error{error, {}});
  // Returning closes the child's pipe ends held here. While the core still held a write end,
  // reading the child's output would never reach its end.
  return spawned;
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  // The wait fails for a process that is not an uncollected child, for example on a second reap of
  // the same pid.
  if (retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return std::nullopt;
  return status;
}

FileDescriptor process_end_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  // A failed call returns -1, which makes the descriptor invalid. Ask before the child is reaped:
  // afterwards its number may belong to another process.
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return FileDescriptor();
#endif
}

void reap_in_background(pid_t pid) {
  // The thread blocks until the child ends. It holds its own copy of the pid, so the caller may
  // return at once, but must not reap the child as well.
  std::thread([pid] { (void)reap(pid); }).detach();
}

}  // namespace platform
