#include "core/multiplayer/terracotta_running.h"

namespace multiplayer::terracotta {

struct Running::Shared {};

Running& Running::operator=(Running&& other) noexcept {
  shared_ = std::move(other.shared_);
  return *this;
}
Running::~Running() = default;
bool Running::alive() const {
  return false;
}
std::optional<std::string> Running::last_error() const {
  return std::nullopt;
}
boost::asio::awaitable<void> Running::shutdown() {
  co_return;
}

}  // namespace multiplayer::terracotta
