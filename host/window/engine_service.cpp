/*
 * Lets the window drive an engine service that runs in this process, through the calls of
 * PageService. Commands, the core link and the connectivity check go straight to the engine, while
 * running ids, settings and events are changed into the shapes the window expects. The factory at
 * the end builds the engine first and wraps it only on success, so an adapter holds a created
 * engine from the start.
 */
#include "host/engine/service.h"
#include "host/window/page_service.h"

namespace window {
namespace {

// The window's view of the host's command service.
class EngineService final : public PageService {
 public:
  explicit EngineService(std::unique_ptr<engine::Service> service) : service_(std::move(service)) {}

  boost::asio::awaitable<Result<std::string>> legacy_invoke(std::string command,
                                                            json::value arguments) override {
    // Legacy calls carry no deadline, so this waits for as long as the engine takes to answer.
    co_return co_await service_->legacy_invoke(host::link::kNoDeadline, std::move(command),
                                               std::move(arguments));
  }
  boost::asio::awaitable<Result<std::string>> invoke(host::link::Deadline deadline,
                                                     std::string command,
                                                     json::value arguments) override {
    co_return co_await service_->invoke(deadline, std::move(command), std::move(arguments));
  }
  boost::asio::awaitable<std::set<std::string>> running_ids() override {
    auto ids = service_->running_ids();
    // Copying into a set gives the caller sorted ids without duplicates, whatever order the engine
    // lists them in.
    co_return std::set<std::string>(ids.begin(), ids.end());
  }
  json::object settings() override {
    auto document = service_->store().read();
    // An unreadable store, a missing "settings" entry and one that is not an object give the same
    // empty object, so callers fall back to their defaults.
    if (!document) return {};
    auto settings = document->find("settings");
    if (settings == document->end() || !settings->value().is_object()) return {};
    return settings->value().as_object();
  }
  host::link::Client& core() override { return service_->core(); }
  void set_event_hook(EventHook hook) override {
    service_->set_on_event(
        [hook = std::move(hook)](std::string_view name, std::string_view payload) {
          // An empty hook turns events off: the wrapper stays installed in the engine and drops
          // them. The strings are copies, since the views belong to the engine's call.
          if (hook) hook(std::string(name), std::string(payload));
        });
  }
  boost::asio::awaitable<void> check_connectivity(host::link::Deadline deadline) override {
    co_await service_->network().check(deadline);
  }

 private:
  std::unique_ptr<engine::Service> service_;
};

}  // namespace

Result<std::unique_ptr<PageService>> engine_service(boost::asio::any_io_executor executor,
                                                    std::string data_dir, std::string core_exe,
                                                    std::vector<std::string> core_arguments) {
  auto service =
      engine::Service::create(std::move(executor), {.data_dir = std::move(data_dir),
                                                    .core_binary = std::move(core_exe),
                                                    .core_arguments = std::move(core_arguments)});
  // The engine's own error is passed on unchanged, and no adapter is made.
  if (!service) return std::unexpected(service.error());
  return std::unique_ptr<PageService>(new EngineService(std::move(*service)));
}

}  // namespace window
