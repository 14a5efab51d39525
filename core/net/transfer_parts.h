#pragma once
// The parts of a transfer besides its source and its sink: the validators
// that decide whether a response and its bytes are acceptable (status and
// head rules, the final URL's rule, a size cap, an exact length, a digest,
// the low-speed rule), the count of bytes they read, and the wording of the
// ways a transfer can stop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/net/http_request.h"
#include "core/net/transfer_timing.h"

namespace net {

// Why a transfer stopped. A refusal carries the sentence of the part that
// refused; the network kinds are worded by the caller.
struct Stop {
  net::Failure kind = net::Failure::kNoResponse;
  std::string text;
  bool after_head = false;
};

// A caller's sentences for the stops that are no refusal; an empty one
// stands for the stop's own text.
struct Wording {
  std::string_view cancelled;
  std::string_view no_response;  // also a time limit that ran out before the head
  std::string_view head_timeout;
  std::string_view stalled;
  std::string_view broken;  // also a time limit that ran out after the head
};

std::string worded(const Stop& stop, const Wording& wording);

// What has arrived so far.
struct Progress {
  std::optional<std::uint64_t> declared;  // the exact body length of the final head
  std::uint64_t received = 0;             // including the piece being looked at
};

// A validator. Each hook's refusal stops the transfer with its sentence.
class Check {
 public:
  virtual ~Check() = default;
  // The final response head, before any byte of its body is kept.
  virtual Result<void> head(const net::Response&, const Progress&) { return {}; }
  // Each body piece, before it is kept.
  virtual Result<void> piece(std::string_view, const Progress&) { return {}; }
  // The whole body, kept and flushed; `digest` is the sink's ("" without one).
  virtual Result<void> end(const Progress&, std::string_view /*digest*/) { return {}; }
};

// Tells the caller of each piece's size as it arrives, for its progress.
class Counted final : public Check {
 public:
  explicit Counted(const std::function<void(std::uint64_t)>& counted) : counted_(counted) {}
  Result<void> piece(std::string_view piece, const Progress&) override {
    counted_(piece.size());
    return {};
  }

 private:
  const std::function<void(std::uint64_t)>& counted_;
};

// The caller's own rule on the final head: status, headers.
class HeadRule final : public Check {
 public:
  explicit HeadRule(std::function<Result<void>(const net::Response&)> rule)
      : rule_(std::move(rule)) {}
  Result<void> head(const net::Response& response, const Progress&) override {
    return rule_(response);
  }

 private:
  std::function<Result<void>(const net::Response&)> rule_;
};

// The rule the URL the response finally came from must pass.
class FinalUrl final : public Check {
 public:
  explicit FinalUrl(std::function<Result<void>(std::string_view)> rule) : rule_(std::move(rule)) {}
  Result<void> head(const net::Response& response, const Progress&) override {
    return rule_(response.url);
  }

 private:
  std::function<Result<void>(std::string_view)> rule_;
};

// At most `limit` bytes. A larger declared length is refused at the head
// when `declared_over` is given; more bytes are refused as they arrive.
class SizeCap final : public Check {
 public:
  SizeCap(std::uint64_t limit, std::optional<std::string_view> declared_over,
          std::string_view received_over)
      : limit_(limit), declared_over_(declared_over), received_over_(received_over) {}
  Result<void> head(const net::Response&, const Progress& progress) override;
  Result<void> piece(std::string_view, const Progress& progress) override;

 private:
  std::uint64_t limit_;
  std::optional<std::string_view> declared_over_;
  std::string_view received_over_;
};

// Exactly `length` bytes: another declared length (when `declared_other` is
// given), a byte beyond it, or a body that ends short are each refused.
class ExactLength final : public Check {
 public:
  ExactLength(std::uint64_t length, std::optional<std::string_view> declared_other,
              std::string_view over, std::string_view short_of)
      : length_(length), declared_other_(declared_other), over_(over), short_of_(short_of) {}
  Result<void> head(const net::Response&, const Progress& progress) override;
  Result<void> piece(std::string_view, const Progress& progress) override;
  Result<void> end(const Progress& progress, std::string_view) override;

 private:
  std::uint64_t length_;
  std::optional<std::string_view> declared_other_;
  std::string_view over_;
  std::string_view short_of_;
};

// The sink's digest must equal `expected`, compared exactly.
class DigestIs final : public Check {
 public:
  DigestIs(std::string expected, std::string_view mismatch)
      : expected_(std::move(expected)), mismatch_(mismatch) {}
  Result<void> end(const Progress&, std::string_view digest) override;

 private:
  std::string expected_;
  std::string_view mismatch_;
};

// The low-speed rule of a single stream, measured from the head on.
class LowSpeed final : public Check {
 public:
  LowSpeed(const net::Timing& limits, std::string_view too_slow)
      : limits_(limits), too_slow_(too_slow) {}
  Result<void> head(const net::Response&, const Progress&) override;
  Result<void> piece(std::string_view piece, const Progress&) override;

 private:
  net::Timing limits_;
  std::string_view too_slow_;
  std::optional<net::SpeedWindow> window_;
};

}  // namespace net
