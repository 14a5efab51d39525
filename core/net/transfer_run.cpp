/*
 * Drives one transfer from request to landed result: head and body pieces pass through the checks
 * into the sink, which then completes. A network failure or a refusal ends in a discarded sink and
 * a Stop.
 */
#include "core/net/transfer_run.h"

namespace net {
namespace asio = boost::asio;

asio::awaitable<std::expected<Landed, Stop>> run(Source source, Sink& sink,
                                                 std::vector<Check*> checks) {
  Progress progress;
  auto valve = std::make_shared<net::Valve>();
  sink.attach(valve);
  net::Request request = std::move(source.request);
  request.valve = valve;
  if (source.hop_rule) request.check_redirect = std::move(source.hop_rule);
  // The callbacks hold references to locals of this coroutine, which stay alive because the
  // request is awaited here. The checks are plain pointers and must outlive the run.
  request.on_head = [&progress, &checks](const net::Response& response) -> Result<void> {
    progress.declared = response.content_length;
    for (Check* check : checks) KS_TRY(check->head(response, progress));
    return {};
  };
  request.on_body = [&progress, &checks, &sink](std::string_view piece) -> Result<net::Flow> {
    // Asked before counting, so a piece turned away for lack of room adds nothing to the total and
    // reaches no check.
    if (!sink.has_room()) return net::Flow::kFull;
    progress.received += piece.size();
    for (Check* check : checks) KS_TRY(check->piece(piece, progress));
    KS_TRY(sink.take(piece));
    return net::Flow::kTaken;
  };

  net::Outcome outcome = co_await net::perform(std::move(source.client), std::move(request));
  std::optional<Stop> stop;
  std::string digest;
  if (!outcome)
    stop = Stop{outcome.error().kind, std::move(outcome.error().text), outcome.error().after_head};
  if (!stop) {
    // Handed to the sink so that the end checks can judge its digest; their refusal makes
    // complete() fail.
    auto accept = [&progress, &checks](std::string_view digest) -> Result<void> {
      for (Check* check : checks) KS_TRY(check->end(progress, digest));
      return {};
    };
    Result<std::string> completed = co_await sink.complete(std::move(accept));
    if (!completed) stop = Stop{net::Failure::kRefused, std::move(completed).error(), true};
    if (completed) digest = std::move(*completed);
  }
  if (stop) {
    co_await sink.discard();
    co_return std::unexpected(std::move(*stop));
  }
  co_return Landed{std::move(*outcome), progress.received, std::move(digest)};
}

}  // namespace net
