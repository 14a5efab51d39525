/*
 * Lets a test script what a download sees without opening a socket. The opener logs the address it
 * is asked for, picks that address's next response and wraps a copy of it in a body together with
 * the cancel flag. The reader asks for the head, then pulls chunks until the body finishes, times
 * out or is cancelled. The opener keeps a pointer to the FakeWeb, which must outlive it.
 */
#pragma once
// An in-process stand-in for the streaming GET the Java downloads read
// through: canned responses per address, served in turn.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/game/java_transfer.h"

namespace test_support {

struct FakeResponse {
  long status = 200;
  std::string body;
  std::optional<std::uint64_t> announced_length;  // the body's own length when unset
  bool unannounced = false;                       // no length is announced at all
  bool head_never = false;                        // no head arrives
  bool connect_fails = false;                     // the connection fails
  std::optional<std::size_t> stall_after;         // bytes sent before the body stops coming
};

class FakeWeb {
 public:
  // Each address answers its responses in order, the last one repeatedly.
  std::map<std::string, std::vector<FakeResponse>> routes;
  std::vector<std::string> requested;

  java_runtime::HttpOpener opener() {
    return [this](const std::string& url, std::chrono::milliseconds, const CancelFlag& cancel) {
      std::size_t index = 0;
      // Counts earlier requests for this address before logging the new one, so the first takes
      // response 0; with two responses, a third request has index 2, held to 1.
      for (const auto& seen : requested) index += seen == url;
      requested.push_back(url);
      FakeResponse response;
      if (auto it = routes.find(url); it != routes.end() && !it->second.empty())
        response = it->second[std::min(index, it->second.size() - 1)];
      else
        response.connect_fails = true;
      return std::unique_ptr<java_runtime::HttpBody>(
          std::make_unique<Body>(std::move(response), cancel));
    };
  }

 private:
  class Body final : public java_runtime::HttpBody {
   public:
    Body(FakeResponse response, CancelFlag cancel)
        : response_(std::move(response)), cancel_(std::move(cancel)) {}
    java_runtime::Wait head(std::chrono::milliseconds limit) override {
      if (response_.connect_fails) return java_runtime::Wait::failed;
      if (response_.head_never) return wait_out(limit);
      return java_runtime::Wait::ready;
    }
    long status() const override { return response_.status; }
    std::optional<std::uint64_t> content_length() const override {
      if (response_.unannounced) return std::nullopt;
      return response_.announced_length ? response_.announced_length
                                        : std::optional<std::uint64_t>(response_.body.size());
    }
    java_runtime::Wait next(std::string& chunk, std::chrono::milliseconds limit) override {
      // A stall point past the end is cut to the body's length, and the reader still waits there
      // instead of seeing the finish.
      std::size_t end = response_.stall_after.value_or(response_.body.size());
      end = std::min(end, response_.body.size());
      if (sent_ < end) {
        // A chunk holds at most four bytes: a ten-byte body comes as 4, 4 and 2, so the reader has
        // to join pieces.
        std::size_t piece = std::min<std::size_t>(4, end - sent_);
        chunk = response_.body.substr(sent_, piece);
        sent_ += piece;
        return java_runtime::Wait::ready;
      }
      if (response_.stall_after) return wait_out(limit);
      return java_runtime::Wait::finished;
    }

   private:
    java_runtime::Wait wait_out(std::chrono::milliseconds limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      // Polling every 5 ms lets a cancel end the wait well before a long limit; with a null flag
      // it runs to the limit.
      while (std::chrono::steady_clock::now() < deadline) {
        if (cancel_ && cancel_->load()) return java_runtime::Wait::cancelled;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return java_runtime::Wait::timed_out;
    }
    FakeResponse response_;
    CancelFlag cancel_;
    std::size_t sent_ = 0;
  };
};

}  // namespace test_support
