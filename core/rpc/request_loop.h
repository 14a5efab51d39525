#pragma once
// The core's side of the line protocol: the intake that turns input lines
// into request tasks, and the task that answers one request.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "core/rpc/command_table.h"
#include "core/rpc/line_reader.h"
#include "core/rpc/request_parse.h"

namespace rpc {

class FrameWriter;

using DispatchFunction = boost::asio::awaitable<CommandOutcome> (*)(const Context&, std::string,
                                                                    json::value);

// What the requests read and not yet answered may hold, each counted from
// its line's arrival until its answer has been written to the host (the
// writer's other waiting frames count too). While either bound is reached the intake reads no
// further: the host's next lines wait in the pipe, as with any line server,
// so a client that sends without reading cannot grow the core.
inline constexpr std::size_t kMostWaitingRequests = 1024;
inline constexpr std::size_t kMostWaitingBytes = 8 * 1024 * 1024;

// Reads request lines from `fd` (not owned; made non-blocking) on the loop
// this runs on, which must be one thread, until the input ends. Each refused
// line gets its protocol-error frame; each accepted request runs as a task
// of its own, never waited for; it counts in `context.requests_in_flight`
// until its answer is handed to the writer. Returns why reading stopped:
// end of input, or an over-long line.
boost::asio::awaitable<LineReader::Status> serve_input(int fd,
                                                       std::shared_ptr<const Context> context,
                                                       std::shared_ptr<FrameWriter> writer,
                                                       DispatchFunction dispatch);

}  // namespace rpc
