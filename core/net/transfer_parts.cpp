#include "core/net/transfer_parts.h"

namespace transfer {

std::string worded(const Stop& stop, const Wording& wording) {
  std::string_view sentence;
  switch (stop.kind) {
    case http::Failure::kRefused:
      return stop.text;
    case http::Failure::kCancelled:
      sentence = wording.cancelled;
      break;
    case http::Failure::kNoResponse:
      sentence = wording.no_response;
      break;
    case http::Failure::kHeadTimeout:
      sentence = wording.head_timeout;
      break;
    case http::Failure::kStalled:
      sentence = wording.stalled;
      break;
    case http::Failure::kBroken:
      sentence = wording.broken;
      break;
    case http::Failure::kTimedOut:
      sentence = stop.after_head ? wording.broken : wording.no_response;
      break;
  }
  return sentence.empty() ? stop.text : std::string(sentence);
}

Result<void> SizeCap::head(const http::Response&, const Progress& progress) {
  if (declared_over_ && progress.declared && *progress.declared > limit_)
    return fail(std::string(*declared_over_));
  return {};
}

Result<void> SizeCap::piece(std::string_view, const Progress& progress) {
  if (progress.received > limit_) return fail(std::string(received_over_));
  return {};
}

Result<void> ExactLength::head(const http::Response&, const Progress& progress) {
  if (declared_other_ && progress.declared && *progress.declared != length_)
    return fail(std::string(*declared_other_));
  return {};
}

Result<void> ExactLength::piece(std::string_view, const Progress& progress) {
  if (progress.received > length_) return fail(std::string(over_));
  return {};
}

Result<void> ExactLength::end(const Progress& progress, std::string_view) {
  if (progress.received != length_) return fail(std::string(short_of_));
  return {};
}

Result<void> DigestIs::end(const Progress&, std::string_view digest) {
  if (digest != expected_) return fail(std::string(mismatch_));
  return {};
}

Result<void> LowSpeed::head(const http::Response&, const Progress&) {
  window_.emplace(network::SpeedWindow::Clock::now(), limits_);
  return {};
}

Result<void> LowSpeed::piece(std::string_view piece, const Progress&) {
  if (window_ && !window_->add(piece.size(), network::SpeedWindow::Clock::now()))
    return fail(std::string(too_slow_));
  return {};
}

}  // namespace transfer
