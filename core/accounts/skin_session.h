#pragma once
// The local skin server of an offline launch, as the launch holds it: the
// JVM arguments that point the game at it, and the server's life, which ends
// when the session is dropped.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace accounts {

inline constexpr std::string_view kAssignedSkinGone = "关联的皮肤已移除，请重新选择。";

class Session {
 public:
  Session(std::vector<std::string> jvm_arguments, std::function<void()> stop)
      : jvm_arguments_(std::move(jvm_arguments)), stop_(std::move(stop)) {}
  Session(Session&& other) noexcept
      : jvm_arguments_(std::move(other.jvm_arguments_)),
        stop_(std::exchange(other.stop_, nullptr)) {}
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      if (stop_) stop_();
      jvm_arguments_ = std::move(other.jvm_arguments_);
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  Session(const Session&) = delete;
  ~Session() {
    if (stop_) stop_();
  }
  const std::vector<std::string>& jvm_arguments() const { return jvm_arguments_; }

 private:
  std::vector<std::string> jvm_arguments_;
  std::function<void()> stop_;
};

// The local skin server for a launch: nothing for an account that is not an
// offline account, or when the account has no skin to serve.
boost::asio::awaitable<Result<std::optional<Session>>> session(state::AppState& state,
                                                               std::string player_name,
                                                               std::string uuid, bool online,
                                                               bool offline_account);

}  // namespace accounts
