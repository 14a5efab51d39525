#pragma once
// A dedicated server as a child process: started in a process group of its
// own with its input and output on pipes and its standard error appended to
// console.log, then watched until it exits. The launcher never kills a
// server it watches; the only way to end one is "stop" on its input, which
// makes it save first.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

#include "core/base/result.h"
#include "core/multiplayer/dedicated_server.h"
#include "core/multiplayer/watch.h"
#include "platform/file_descriptor.h"

namespace multiplayer {

inline constexpr std::string_view kServerCannotStart = "服务端无法启动：";
inline constexpr std::string_view kNoServerInput = "无法创建服务端控制输入";
inline constexpr std::string_view kNoServerOutput = "无法读取服务端日志";
inline constexpr std::string_view kReadyMark = "Done (";
inline constexpr std::string_view kStopCommand = "stop\n";

struct LaunchedServer {
  pid_t pid = 0;  // also its process group
  platform::FileDescriptor input;
  platform::FileDescriptor output;
  platform::FileDescriptor log;  // console.log, where the watcher appends the output lines
};

// Opens console.log and starts "java -Xmx<heap>M -Xms256M -jar <jar> nogui"
// in the server folder. A server that started without one of its pipes is
// let go (see let_go) before the failure is answered.
Result<LaunchedServer> launch_server(const PreparedServer& server);

// Ends a server that no watcher will look after: "stop\n" on its input when
// it has one, else SIGTERM to its group (the server saves on either); it is
// collected whenever it exits.
void let_go(pid_t pid, platform::FileDescriptor input);

// Watches the server until it exits: copies its output lines into
// console.log, sets `ready` at the first line holding "Done (", sends
// "stop\n" once `stop` fires (or its sender goes), and sets `finished` when
// the process has exited. `ready` is dropped when the watcher ends.
void watch_server(boost::asio::any_io_executor executor, LaunchedServer server, WatchSender ready,
                  WatchSender finished, OneShotReceiver stop);

}  // namespace multiplayer
