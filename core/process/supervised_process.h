#pragma once
// Watching a started child in a process group of its own: its two output
// streams captured into bounded buffers, a time limit and a cancel flag
// that end it together with everything it started, and the whole group
// killed when the watch ends or is dropped.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/base/cancel_flag.h"
#include "platform/file_descriptor.h"

namespace process {

struct Supervision {
  std::chrono::milliseconds time_limit{30000};
  base::CancelFlag cancel;
  // How often the cancel flag is looked at.
  std::chrono::milliseconds cancel_poll{120};
  // How long the captures may take to finish once the process is over; when
  // they are not both done by then, both outputs count as empty.
  std::chrono::milliseconds capture_window{2000};
  // Bytes kept of each stream, from its start; the rest is read and dropped
  // so that the child never blocks on a full pipe.
  std::size_t capture_cap = 32768;
  // Keeps each stream's last `capture_cap` bytes instead of its first.
  bool keep_last = false;
  // The run lasts until the process has ended and both streams are closed:
  // a process it left behind that holds them holds the run, up to the limit
  // or the cancel. A run that ends so leaves the rest of the group alone,
  // and a stopped run keeps what its streams gave until the window closed.
  bool until_streams_end = false;
  // The bytes as read, invalid UTF-8 and all.
  bool raw_output = false;
  // Runs at every look at the cancel flag while the process lasts, for a
  // bound the caller keeps itself.
  std::function<void()> on_look;
};

struct Supervised {
  enum class End { exited, timed_out, cancelled, wait_failed };
  End end = End::exited;
  // The raw wait status of a process that ended by itself.
  int wait_status = 0;
  // Its exit status, or -1 when a signal ended it.
  int exit_status = 0;
  std::string wait_error;
  // The kept bytes of each stream, invalid UTF-8 replaced (unless raw).
  std::string standard_output;
  std::string standard_error;
  // Whether a stream gave more than `capture_cap` bytes, so that only part
  // of it was kept; false when its output counts as empty.
  bool standard_output_cut = false;
  bool standard_error_cut = false;
};

// Watches the group leader `pid` (started in a group of its own) with its
// output pipes until it ends, the limit passes or the flag is set; then the
// group gets SIGKILL and the captures their window. `on_stop` runs first
// when the limit or the cancel ends the run.
boost::asio::awaitable<Supervised> supervise(pid_t pid, platform::FileDescriptor standard_output,
                                             platform::FileDescriptor standard_error,
                                             Supervision supervision,
                                             std::function<void()> on_stop = {});

}  // namespace process
