#include "core/accounts/skin_session.h"

namespace skins {

// Skins of offline accounts are kept and served by the skin library and the
// local skin server; until an account can be given a skin there is nothing
// to serve, and the game shows its default skin.
boost::asio::awaitable<Result<std::optional<Session>>> session(AppState&, std::string, std::string, bool, bool) {
  co_return std::optional<Session>();
}

}  // namespace skins
