#pragma once
// The desktop host application: single instance, the window with our pages
// or the windowless offline launch, the page entry (LegacyHost.Invoke), the
// events to the pages and the quit flow.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "host/window/page_service.h"
#include "platform/embedded_files.h"

namespace window {

inline constexpr std::string_view kWindowOperationUnknown = "此窗口操作尚未接入 Quon";
inline constexpr std::string_view kRelativePreviewDir = "预览数据目录必须是绝对路径";

// The page policy of every answer of the host's "quon" scheme.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; frame-src 'none'; "
    "base-uri 'self'";

struct HostSetup {
  std::string data_dir;
  // Empty in window mode.
  std::string offline_id;
  // Where a picture of the page goes 6 s after the window is set up; empty: none.
  std::string capture_path;
  // The page set, its icon and themes included.
  std::span<const platform::EmbeddedFile> pages;
  // Given to the main frame before any page script.
  std::string bridge_script;
  // Shown as the window's icon.
  std::string icon_png;
};

class App;

// The object the pages call. `window_uri` is the calling page's address as
// the web view reports it; empty when no page is shown.
class LegacyHost {
 public:
  explicit LegacyHost(App& app) : app_(app) {}
  boost::asio::awaitable<Result<json::value>> Invoke(std::string window_uri, std::string command,
                                                     json::value arguments);

 private:
  App& app_;
};

// Runs the host until it quits; the process's exit status.
int run_host(HostSetup setup, boost::asio::io_context& io, std::unique_ptr<PageService> service,
             const std::vector<std::string>& arguments);

}  // namespace window
