/*
 * Turns a stop into the sentence a caller shows, and holds the validators' rules on length, digest
 * and speed. Head hooks judge the declared length, piece hooks the running total, and end hooks
 * the finished body.
 */
#include "core/net/transfer_parts.h"

namespace net {

std::string worded(const Stop& stop, const Wording& wording) {
  std::string_view sentence;
  switch (stop.kind) {
    case net::Failure::kRefused:
      return stop.text;
    case net::Failure::kCancelled:
      sentence = wording.cancelled;
      break;
    case net::Failure::kNoResponse:
      sentence = wording.no_response;
      break;
    case net::Failure::kHeadTimeout:
      sentence = wording.head_timeout;
      break;
    case net::Failure::kStalled:
      sentence = wording.stalled;
      break;
    case net::Failure::kBroken:
      sentence = wording.broken;
      break;
    case net::Failure::kTimedOut:
      // The same time limit reads as a broken transfer once the head has arrived, and as no
      // response before that.
      sentence = stop.after_head ? wording.broken : wording.no_response;
      break;
  }
  return sentence.empty() ? stop.text : std::string(sentence);
}

Result<void> SizeCap::head(const net::Response&, const Progress& progress) {
  // Without a declared length nothing is refused here, and piece() enforces the limit on the bytes
  // that arrive.
  if (declared_over_ && progress.declared && *progress.declared > limit_)
    return fail(std::string(*declared_over_));
  return {};
}

Result<void> SizeCap::piece(std::string_view, const Progress& progress) {
  if (progress.received > limit_) return fail(std::string(received_over_));
  return {};
}

Result<void> ExactLength::head(const net::Response&, const Progress& progress) {
  if (declared_other_ && progress.declared && *progress.declared != length_)
    return fail(std::string(*declared_other_));
  return {};
}

Result<void> ExactLength::piece(std::string_view, const Progress& progress) {
  if (progress.received > length_) return fail(std::string(over_));
  return {};
}

Result<void> ExactLength::end(const Progress& progress, std::string_view) {
  // Catches the short body that piece() lets through: with a length of 10, a total of 8 passes
  // there and is refused here, while 11 is already refused there.
  if (progress.received != length_) return fail(std::string(short_of_));
  return {};
}

Result<void> DigestIs::end(const Progress&, std::string_view digest) {
  if (digest != expected_) return fail(std::string(mismatch_));
  return {};
}

Result<void> LowSpeed::head(const net::Response&, const Progress&) {
  // The window starts at the head, so time spent waiting for the response does not count as
  // slowness. Until then piece() has no window and accepts everything.
  window_.emplace(net::SpeedWindow::Clock::now(), limits_);
  return {};
}

Result<void> LowSpeed::piece(std::string_view piece, const Progress&) {
  if (window_ && !window_->add(piece.size(), net::SpeedWindow::Clock::now()))
    return fail(std::string(too_slow_));
  return {};
}

}  // namespace net
