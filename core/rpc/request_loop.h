#pragma once
// The core's side of the line protocol: the reader that turns input lines
// into requests, and the task that answers one request.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "core/rpc/command_table.h"
#include "core/rpc/line_reader.h"
#include "core/rpc/request_parse.h"

namespace rpc {

class FrameWriter;

// Reads lines until the input ends. Each refused line gets its protocol-error
// frame; each accepted request goes to `start`, which must not wait for it.
// Returns why reading stopped: end of input, or an over-long line.
LineReader::Status read_requests(LineReader& reader, FrameWriter& writer,
                                 const std::function<void(Request)>& start);

using DispatchFunction = boost::asio::awaitable<CommandOutcome> (*)(const Context&, std::string,
                                                                    json::value);

// Runs the command, counts the request as finished in
// `context.requests_in_flight` (the starter counted it in) and writes its
// response frame.
boost::asio::awaitable<void> serve_request(std::shared_ptr<const Context> context,
                                           std::shared_ptr<FrameWriter> writer, Request request,
                                           DispatchFunction dispatch);

}  // namespace rpc
