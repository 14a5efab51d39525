// Drives the compatibility client without a window, for tests and for
// looking at a core by hand:
//
//   host-probe --data-dir DIR --core PATH [--host-exe PATH] call COMMAND [ARGUMENTS-JSON]
//   host-probe --data-dir DIR --core PATH [--host-exe PATH] invoke COMMAND [ARGUMENTS-JSON]
//   host-probe --data-dir DIR --core PATH [--host-exe PATH] legacy COMMAND [ARGUMENTS-JSON]
//   host-probe --data-dir DIR --core PATH [--host-exe PATH] script < OPERATIONS
//
// "call" sends the command to the core; "invoke" and "legacy" route it
// through the host's command service as the pages and the preserved pages
// do. Each prints {"result":V} or {"error":S} and exits with 0 or 1. The
// offline launch scripts start the --host-exe executable. "script"
// reads one JSON operation a line, {"id":N,"op":...}, starts each in a task
// of its own in reading order, and answers each with one line; events print
// as {"event":NAME,"payload":RAW}. Usage errors exit with 2.

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "host/engine/service.h"
#include "host/link/client.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using host::link::Clock;

constexpr std::size_t kMaxScriptLine = 64 * 1024 * 1024;
constexpr auto kCloseLimit = std::chrono::seconds(10);

constexpr std::string_view kUsage =
    "usage: host-probe --data-dir DIR --core PATH [--host-exe PATH] OPERATION\n"
    "  call COMMAND [ARGUMENTS-JSON]\n"
    "  invoke COMMAND [ARGUMENTS-JSON]\n"
    "  legacy COMMAND [ARGUMENTS-JSON]\n"
    "  script   (operations as JSON lines on standard input)\n";

[[noreturn]] void usage_error(std::string_view problem) {
  std::fprintf(stderr, "host-probe: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

// Pool threads may still sit in an event hook or wait for a core that would
// not end; the probe's answer is out, so it leaves without joining them.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Whole lines only, from any thread.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

std::string raw_or_null(std::string_view raw) {
  return raw.empty() ? "null" : std::string(raw);
}

struct Options {
  std::string data_dir;
  std::string core;
  std::optional<std::string> host_exe;
  std::vector<std::string> operation;
};

std::string absolute(const std::string& path) {
  std::error_code ignored;
  fs::path made = fs::absolute(path, ignored);
  return made.empty() ? path : made.lexically_normal().string();
}

Options parse_options(int argc, char** argv) {
  Options options;
  int at = 1;
  for (; at < argc; ++at) {
    std::string_view arg = argv[at];
    if (!arg.starts_with("--")) break;
    if (at + 1 >= argc) usage_error(std::string(arg) + " needs a value");
    std::string value = argv[++at];
    if (arg == "--data-dir")
      options.data_dir = absolute(value);
    else if (arg == "--core")
      options.core = absolute(value);
    else if (arg == "--host-exe")
      options.host_exe = absolute(value);
    else
      usage_error("unknown option " + std::string(arg));
  }
  if (options.data_dir.empty()) usage_error("--data-dir is required");
  if (options.core.empty()) usage_error("--core is required");
  for (; at < argc; ++at) options.operation.emplace_back(argv[at]);
  if (options.operation.empty()) usage_error("no operation");
  return options;
}

// The probe's io_context on a thread of its own, and the command service on it.
struct Probe {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  std::thread runner;
  Output out;
  std::atomic<int> hold_ms{0};
  std::unique_ptr<engine::Service> service;
  host::link::Client* client = nullptr;

  explicit Probe(const Options& options) {
    engine::ServiceSetup setup;
    setup.core_binary = options.core;
    setup.data_dir = options.data_dir;
    if (options.host_exe) setup.host_exe = *options.host_exe;
    auto made = engine::Service::create(io.get_executor(), std::move(setup));
    if (!made) {
      std::fprintf(stderr, "host-probe: %s\n", made.error().c_str());
      leave(1);
    }
    service = std::move(*made);
    client = &service->core();
    service->set_on_event([this](std::string_view name, std::string_view payload) {
      if (int hold = hold_ms.load(); hold > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
      out.line(R"({"event":)" + json::quoted(name) + R"(,"payload":)" + raw_or_null(payload) + "}");
    });
    runner = std::thread([this] { io.run(); });
  }

  // Closes the client within the probe's limit; false when that failed.
  bool close() {
    auto done = asio::co_spawn(
        io,
        [this]() -> asio::awaitable<Result<>> {
          co_return co_await client->close(Clock::now() + kCloseLimit);
        },
        asio::use_future);
    Result<> closed = done.get();
    if (!closed) std::fprintf(stderr, "host-probe: %s\n", closed.error().c_str());
    return closed.has_value();
  }
};

// Sends one command the way `route` names: "call", "invoke" or "legacy".
asio::awaitable<Result<std::string>> send(Probe& probe, std::string route, std::string command,
                                          json::value arguments) {
  if (route == "invoke")
    co_return co_await probe.service->invoke(host::link::kNoDeadline, std::move(command),
                                             std::move(arguments));
  if (route == "legacy")
    co_return co_await probe.service->legacy_invoke(host::link::kNoDeadline, std::move(command),
                                                    std::move(arguments));
  co_return co_await probe.client->call(host::link::kNoDeadline, std::move(command),
                                        std::move(arguments));
}

int run_call(Probe& probe, const std::vector<std::string>& operation) {
  if (operation.size() < 2 || operation.size() > 3)
    usage_error(operation[0] + " COMMAND [ARGUMENTS-JSON]");
  json::value arguments = nullptr;
  if (operation.size() == 3) {
    auto parsed = base::parse(operation[2]);
    if (!parsed) usage_error("ARGUMENTS-JSON: " + parsed.error());
    arguments = std::move(*parsed);
  }
  std::string command = operation[1];
  auto done = asio::co_spawn(
      probe.io,
      [&probe, route = operation[0], command, arguments]() -> asio::awaitable<Result<std::string>> {
        co_return co_await send(probe, route, command, arguments);
      },
      asio::use_future);
  Result<std::string> result = done.get();
  if (result)
    probe.out.line(R"({"result":)" + raw_or_null(*result) + "}");
  else
    probe.out.line(R"({"error":)" + json::quoted(result.error()) + "}");
  probe.close();
  return result ? 0 : 1;
}

// ---- script ----------------------------------------------------------------

// Counts the operations still running, so that the end of input waits for them.
class Running {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void finish() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
};

std::string answer(const std::string& id, const Result<std::string>& outcome) {
  if (outcome) return R"({"id":)" + id + R"(,"result":)" + raw_or_null(*outcome) + "}";
  return R"({"id":)" + id + R"(,"error":)" + json::quoted(outcome.error()) + "}";
}

Result<std::string> empty_result(const Result<>& outcome) {
  if (!outcome) return fail(outcome.error());
  return std::string();
}

asio::awaitable<Result<std::string>> run_operation(Probe& probe, std::string op,
                                                   json::value request) {
  host::link::Client& client = *probe.client;
  if (op == "call" || op == "invoke" || op == "legacy") {
    std::string command(json::text_member(request, "command").value_or(""));
    json::value arguments = nullptr;
    if (const json::value* given = json::member(request, "arguments")) arguments = *given;
    co_return co_await send(probe, op, std::move(command), std::move(arguments));
  }
  if (op == "focus") {
    bool focused = json::bool_member(request, "focused").value_or(false);
    co_return empty_result(co_await client.set_focus(host::link::kNoDeadline, focused));
  }
  if (op == "dialog") {
    client.retain_dialog(json::bool_member(request, "open").value_or(false));
    co_return std::string();
  }
  if (op == "can_release") {
    Result<bool> answer = co_await client.can_release(host::link::kNoDeadline);
    if (!answer) co_return fail(answer.error());
    co_return std::string(*answer ? "true" : "false");
  }
  if (op == "offline") co_return empty_result(co_await client.offline(host::link::kNoDeadline, {}));
  if (op == "close") co_return empty_result(co_await client.close(Clock::now() + kCloseLimit));
  if (op == "exit")
    co_return empty_result(co_await client.close_for_exit(Clock::now() + kCloseLimit));
  if (op == "stats") {
    json::value stats = probe.service->stats();
    stats.as_object()["pid"] = static_cast<std::int64_t>(client.pid());
    stats.as_object()["starts"] = client.starts();
    co_return json::compact(stats);
  }
  if (op == "hold_events") {
    probe.hold_ms.store(static_cast<int>(json::int_member(request, "ms").value_or(0)));
    co_return std::string();
  }
  co_return fail("Unknown operation: " + op);
}

// One line of standard input, at most kMaxScriptLine bytes; nothing at the end.
// A longer line is read to its end and comes back as `too_long`.
struct ScriptLine {
  std::string text;
  bool too_long = false;
};
std::optional<ScriptLine> next_line() {
  ScriptLine line;
  bool any = false;
  for (int c; (c = std::getchar()) != EOF;) {
    any = true;
    if (c == '\n') return line;
    if (line.text.size() >= kMaxScriptLine) {
      line.too_long = true;
      continue;
    }
    line.text.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  return line;
}

int run_script(Probe& probe) {
  Running running;
  while (auto line = next_line()) {
    if (line->too_long) {
      probe.out.line(R"({"id":null,"error":"Operation line exceeds 64 MiB"})");
      continue;
    }
    if (line->text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = base::parse(line->text);
    std::string id = "null";
    if (request) {
      if (const json::value* given = json::member(*request, "id")) id = json::compact(*given);
    }
    auto op = request ? json::text_member(*request, "op") : std::nullopt;
    if (!op) {
      probe.out.line(answer(id, fail("Invalid operation line")));
      continue;
    }
    // Reading pauses here; the answer comes when it resumes.
    if (*op == "sleep") {
      auto ms = json::int_member(*request, "ms").value_or(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      probe.out.line(answer(id, std::string()));
      continue;
    }
    running.add();
    asio::co_spawn(
        probe.io,
        [&probe, &running, id, op = std::string(*op),
         request = std::move(*request)]() -> asio::awaitable<void> {
          auto task = run_operation(probe, op, request);
          Result<std::string> outcome = co_await std::move(task);
          probe.out.line(answer(id, outcome));
          running.finish();
        },
        asio::detached);
  }
  running.wait_all();
  probe.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  const std::string& operation = options.operation.front();
  const bool single = operation == "call" || operation == "invoke" || operation == "legacy";
  if (!single && operation != "script") usage_error("unknown operation " + operation);
  if (operation == "script" && options.operation.size() != 1)
    usage_error("script takes no arguments");
  Probe probe(options);
  leave(single ? run_call(probe, options.operation) : run_script(probe));
}
