#include "core/rpc/request_loop.h"

#include <exception>

#include "core/rpc/context.h"
#include "core/rpc/frame_writer.h"
#include "core/rpc/frames.h"

namespace rpc {

LineReader::Status read_requests(LineReader& reader, FrameWriter& writer,
                                 const std::function<void(Request)>& start) {
  for (;;) {
    LineReader::Outcome read = reader.next();
    if (read.status == LineReader::Status::end) return read.status;
    if (read.status == LineReader::Status::too_long) {
      writer.write(protocol_error_frame(kRequestTooLong));
      return read.status;
    }
    auto request = parse_request(read.line);
    if (!request) {
      writer.write(protocol_error_frame(kInvalidRequest));
      continue;
    }
    start(std::move(*request));
  }
}

boost::asio::awaitable<void> serve_request(std::shared_ptr<const Context> context,
                                           std::shared_ptr<FrameWriter> writer, Request request,
                                           DispatchFunction dispatch) {
  struct Finished {
    const Context& context;
    bool counted = true;
    void count_out() {
      if (counted) context.requests_in_flight.fetch_sub(1);
      counted = false;
    }
    ~Finished() { count_out(); }
  } finished{*context};
  CommandOutcome outcome;
  try {
    outcome = co_await dispatch(*context, std::move(request.command), std::move(request.arguments));
  } catch (const std::exception& error) {
    // Operations answer with sentences, not exceptions; should one escape
    // anyway, the host still gets an answer instead of waiting in vain.
    outcome = fail(error.what());
  }
  std::string frame = response_frame(request.id, outcome);
  // Counted out before the answer leaves: a host that asks whether the core
  // is idle as soon as it has the answer must not find this request running.
  finished.count_out();
  writer->hand_over(frame);
}

}  // namespace rpc
