#pragma once
// The local skin server of an offline launch, as the launch holds it: the
// JVM arguments that point the game at it, and the server's life, which ends
// when the session is dropped.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace skins {

class Session {
 public:
  Session(std::vector<std::string> jvm_arguments, std::function<void()> stop)
      : jvm_arguments_(std::move(jvm_arguments)), stop_(std::move(stop)) {}
  Session(Session&& other) noexcept
      : jvm_arguments_(std::move(other.jvm_arguments_)), stop_(std::exchange(other.stop_, nullptr)) {}
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session() {
    if (stop_) stop_();
  }
  const std::vector<std::string>& jvm_arguments() const { return jvm_arguments_; }

 private:
  std::vector<std::string> jvm_arguments_;
  std::function<void()> stop_;
};

}  // namespace skins
