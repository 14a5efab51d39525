// The theme commands. Until the host keeps the theme library itself, they go
// to the core like any other forwarded command.

#include "host/service.h"

namespace engine {

boost::asio::awaitable<std::optional<Service::Answer>> Service::theme_row(
    compat::Deadline deadline, const std::string& name, const json::value& arguments) {
  static constexpr std::string_view kThemeRows[] = {
      "theme_library", "theme_background_image", "theme_background_import", "theme_sync_library"};
  for (std::string_view row : kThemeRows) {
    if (name == row) co_return Answer::core(co_await callCore(deadline, name, arguments));
  }
  co_return std::nullopt;
}

}  // namespace engine
