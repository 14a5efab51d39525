/*
 * Serves the window by sending its commands over a client link to a core program, with no engine
 * in this process. Commands and the running ids are asked of the core, while settings are read
 * straight from the state file. Events from the core reach the window through one replaceable
 * hook, and "runtime-state" notices are added here after a launch or a game's exit. The hook can
 * be called and replaced on different threads, so a mutex guards it.
 */
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "core/state/file_read.h"
#include "core/state/strict_json.h"
#include "host/window/page_service.h"

namespace quon {
namespace {

// The state file is read for the settings alone; a larger one is not ours.
constexpr std::size_t kStateFileCap = 64 * 1024 * 1024;

class ForwardingService final : public PageService {
 public:
  // data_dir_ is declared first and so copied before data_dir is moved into the client's setup.
  // client_ is declared last: the mutex and hook exist before its events can use them, and outlive
  // it on destruction.
  ForwardingService(boost::asio::any_io_executor executor, std::string data_dir,
                    std::string core_exe, std::vector<std::string> arguments)
      : data_dir_(data_dir),
        client_(executor, compat::ClientSetup{
                              .Binary = std::move(core_exe),
                              .DataDir = std::move(data_dir),
                              .Arguments = std::move(arguments),
                              .OnEvent = [this](std::string_view name, std::string_view payload) {
                                EventHook hook;
                                {
                                  // The hook is copied under the lock and called outside it, so a
                                  // hook may itself set another one without a deadlock. A copy
                                  // already taken can still run after the change.
                                  std::lock_guard lock(mutex_);
                                  hook = hook_;
                                }
                                if (!hook) return;
                                hook(std::string(name), std::string(payload));
                                // A game's exit also changes the running set, so a second event
                                // follows, after the exit itself has been delivered.
                                if (name == "game-exit") hook("runtime-state", "null");
                              }}) {}

  boost::asio::awaitable<Result<std::string>> LegacyInvoke(std::string command,
                                                           json::value arguments) override {
    // Noted before the call, because command is moved into it and can no longer be compared
    // afterwards.
    bool launch = command == "launch_instance";
    auto answer =
        co_await client_.Call(compat::kNoDeadline, std::move(command), std::move(arguments));
    // The running set changed: the window reacts as to the engine's own notice.
    if (launch && answer) raise("runtime-state", "null");
    co_return answer;
  }

  boost::asio::awaitable<Result<std::string>> Invoke(compat::Deadline deadline, std::string command,
                                                     json::value arguments) override {
    co_return co_await client_.Call(deadline, std::move(command), std::move(arguments));
  }

  boost::asio::awaitable<std::set<std::string>> RunningIds() override {
    std::set<std::string> ids;
    // Without a core process nothing is asked. Here, on a failed call, after 5 s or on an
    // unreadable answer the set is empty, so empty does not prove that no game runs.
    if (client_.PID() == 0) co_return ids;
    auto answer =
        co_await client_.Call(compat::limited(compat::Clock::now(), std::chrono::seconds(5)),
                              std::string("instance_list"));
    if (!answer) co_return ids;
    auto list = json_strict::parse_tolerant(*answer);
    if (!list) co_return ids;
    if (const json::array* running = json::array_member(*list, "running"))
      for (const json::value& id : *running)
        if (auto text = json::as_text(id)) ids.emplace(*text);
    co_return ids;
  }

  json::object Settings() override {
    auto bytes =
        model::read_file_up_to(std::filesystem::path(data_dir_) / "state.json", kStateFileCap);
    // Two layers are tested: the read may fail, or succeed without giving any content. Either way
    // the settings are empty.
    if (!bytes || !*bytes) return {};
    auto state = json_strict::parse_tolerant(**bytes);
    if (!state) return {};
    const json::object* settings = json::object_member(*state, "settings");
    // Returns a copy, as the pointer leads into the parsed state, which ends with this call.
    return settings ? *settings : json::object();
  }

  void raise(const std::string& name, const std::string& payload) {
    EventHook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(name, payload);
  }

  compat::Client& Core() override { return client_; }

  // Finishes at once without a check, so a caller that awaits it simply goes on.
  boost::asio::awaitable<void> CheckConnectivity(compat::Deadline) override { co_return; }

  void SetEventHook(EventHook hook) override {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::string data_dir_;
  std::mutex mutex_;
  EventHook hook_;
  compat::Client client_;
};

}  // namespace

std::unique_ptr<PageService> forwarding_service(boost::asio::any_io_executor executor,
                                                std::string data_dir, std::string core_exe,
                                                std::vector<std::string> core_arguments) {
  return std::make_unique<ForwardingService>(std::move(executor), std::move(data_dir),
                                             std::move(core_exe), std::move(core_arguments));
}

}  // namespace quon
