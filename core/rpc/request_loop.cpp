#include "core/rpc/request_loop.h"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/rpc/context.h"
#include "core/rpc/frame_writer.h"
#include "core/rpc/frames.h"

namespace rpc {
namespace {

namespace asio = boost::asio;

// The requests read and still running, on the intake's loop.
struct Intake {
  explicit Intake(const asio::any_io_executor& loop) : resume(loop) {}
  std::size_t requests = 0, bytes = 0;  // their count and the bytes of their lines
  bool paused = false;
  asio::steady_timer resume;  // cancelled when room is made while paused
};

bool has_room(const Intake& intake, const FrameWriter& writer) {
  const FrameWriter::Backlog backlog = writer.backlog();
  return intake.requests + backlog.frames < kMostWaitingRequests &&
         intake.bytes + backlog.bytes < kMostWaitingBytes;
}

void resume_if_room(Intake& intake, const FrameWriter& writer) {
  if (intake.paused && has_room(intake, writer)) intake.resume.cancel();
}

// Runs the command, counts the request out of `context.requests_in_flight`
// (the intake counted it in) and hands its response frame to the writer;
// the intake counts it as waiting until then.
asio::awaitable<void> serve_request(std::shared_ptr<Intake> intake,
                                    std::shared_ptr<const Context> context,
                                    std::shared_ptr<FrameWriter> writer, Request request,
                                    std::size_t bytes, DispatchFunction dispatch) {
  struct Finished {
    Intake& intake;
    const Context& context;
    std::size_t bytes;
    bool counted = true;
    void count_out() {
      if (counted) context.requests_in_flight.fetch_sub(1);
      counted = false;
    }
    ~Finished() {
      count_out();
      --intake.requests, intake.bytes -= bytes;
    }
  };
  {
    Finished finished{*intake, *context, bytes};
    CommandOutcome outcome;
    try {
      outcome =
          co_await dispatch(*context, std::move(request.command), std::move(request.arguments));
    } catch (const std::exception& error) {
      // Operations answer with sentences, not exceptions; should one escape
      // anyway, the host still gets an answer instead of waiting in vain.
      outcome = fail(error.what());
    }
    std::string frame = response_frame(request.id, outcome);
    // Counted out before the answer leaves: a host that asks whether the
    // core is idle as soon as it has the answer must not find this request
    // running.
    finished.count_out();
    writer->write(std::move(frame));
  }
  resume_if_room(*intake, *writer);
}

// The input descriptor as the loop waits on it; it stays open when this ends.
struct BorrowedInput {
  asio::posix::stream_descriptor descriptor;
  ~BorrowedInput() {
    if (descriptor.is_open()) (void)descriptor.release();
  }
};

}  // namespace

asio::awaitable<LineReader::Status> serve_input(int fd, std::shared_ptr<const Context> context,
                                                std::shared_ptr<FrameWriter> writer,
                                                DispatchFunction dispatch) {
  const auto loop = co_await asio::this_coro::executor;
  BorrowedInput input{asio::posix::stream_descriptor(loop)};
  boost::system::error_code error;
  input.descriptor.assign(fd, error);
  const int flags = error ? -1 : ::fcntl(fd, F_GETFL);
  // A closed or invalid standard input counts as its end.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) co_return LineReader::Status::end;

  auto intake = std::make_shared<Intake>(loop);
  writer->on_written([weak = std::weak_ptr<Intake>(intake), writer = writer.get()] {
    if (auto held = weak.lock()) resume_if_room(*held, *writer);
  });
  LineReader reader(fd);
  for (;;) {
    while (!has_room(*intake, *writer)) {
      intake->paused = true;
      intake->resume.expires_at(asio::steady_timer::time_point::max());
      co_await intake->resume.async_wait(asio::redirect_error(asio::use_awaitable, error));
      intake->paused = false;
    }
    LineReader::Outcome read = reader.next();
    switch (read.status) {
      case LineReader::Status::waiting:
        co_await input.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return LineReader::Status::end;
        continue;
      case LineReader::Status::end:
        co_return read.status;
      case LineReader::Status::too_long:
        writer->write(protocol_error_frame(kRequestTooLong));
        co_return read.status;
      case LineReader::Status::line:
        break;
    }
    auto request = parse_request(read.line);
    if (!request) {
      writer->write(protocol_error_frame(kInvalidRequest));
      continue;
    }
    context->requests_in_flight.fetch_add(1);
    ++intake->requests;
    intake->bytes += read.line.size();
    // Detached, not owned: the exit does not wait for a command still
    // running, it leaves it unanswered.
    asio::co_spawn(
        loop,
        serve_request(intake, context, writer, std::move(*request), read.line.size(), dispatch),
        asio::detached);
  }
}

}  // namespace rpc
