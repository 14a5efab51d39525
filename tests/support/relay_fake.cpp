/*
 * Runs relay.py as a child process for as long as the object lives. The constructor writes the
 * certificate, starts the child, reads the port from its first output line and only then sets up
 * the endpoints. The child reports through a log file, which events reads from the start each
 * time; count and wait_for are built on that. The destructor takes the endpoints down first and
 * then ends and collects the child.
 */
#include "tests/support/relay_fake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "core/base/strict_json.h"
#include "platform/file_descriptor.h"
#include "platform/spawn.h"

namespace test_support {

RelayFake::RelayFake(std::string_view fault) {
  write_server_certificate({"relay.vantlock.app"}, folder_ / "relay.pem", folder_ / "relay.key");
  std::vector<std::string> arguments = {KESTROVE_RELAY_FAKE,
                                        "--cert",
                                        (folder_ / "relay.pem").string(),
                                        "--key",
                                        (folder_ / "relay.key").string(),
                                        "--log",
                                        (folder_ / "events.jsonl").string()};
  if (!fault.empty()) {
    arguments.emplace_back("--fault");
    arguments.emplace_back(fault);
  }
  auto server =
      platform::spawn({.program = "/usr/bin/python3",  // Debian's, where python3-websockets lives
                       .arguments = std::move(arguments),
                       .standard_input = platform::StandardStream::pipe(),
                       .standard_output = platform::StandardStream::pipe(),
                       .standard_error = platform::StandardStream::inherited()});
  // The members keep their defaults here, which tell the destructor that there is no child to end.
  if (!server) return;
  pid_ = server->pid;
  // The descriptor is taken over because the input must stay open: the fake would stop as soon as
  // it closed.
  input_ = server->standard_input.release();
  const int output = server->standard_output.get();
  std::string line;
  char c = 0;
  // The limit of 10 seconds holds for each byte, not for the whole line.
  pollfd wait{output, POLLIN, 0};
  while (::poll(&wait, 1, 10000) > 0 && ::read(output, &c, 1) == 1 && c != '\n') line += c;
  // An empty line, from a timeout or closed output, leaves the port zero and no endpoints.
  if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
  if (port_ != 0) endpoints_ = std::make_unique<TestEndpoints>(port_);
}

namespace {

// Waits until the child ends, at most `limit`; false when it has not.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends, which allows a wait with a limit; the child
  // still has to be reaped afterwards.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return true;  // no way to bound the wait: the reap waits as it must
  pollfd ended{handle, POLLIN, 0};
  const int ready =
      platform::retry_on_eintr([&] { return ::poll(&ended, 1, static_cast<int>(limit.count())); });
  ::close(handle);
  // Zero is a timeout and a negative value an error; both count as not ended.
  return ready > 0;
}

}  // namespace

RelayFake::~RelayFake() {
  endpoints_.reset();
  if (input_ >= 0) ::close(input_);  // the fake stops when its input ends
  if (pid_ <= 0) return;
  // A fake that does not stop is a fault of the fake's: the test fails
  // rather than hangs.
  if (!ends_within(pid_, std::chrono::seconds(10))) {
    ADD_FAILURE() << "relay.py did not stop when its input ended";
    ::kill(pid_, SIGKILL);
  }
  (void)platform::reap(pid_);
}

std::vector<json::value> RelayFake::events() const {
  std::vector<json::value> events;
  const std::string text = read_file(folder_ / "events.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    // A line that does not parse is left out without an error.
    if (auto event = base::parse(std::string_view(text).substr(start, end - start)))
      events.push_back(std::move(*event));
    start = end + 1;
  }
  return events;
}

std::size_t RelayFake::count(std::string_view event) const {
  std::size_t n = 0;
  for (const auto& e : events())
    if (json::text_member(e, "event") == event) ++n;
  return n;
}

// Events count from the start of the fake, so waiting for a second one needs at_least 2, not
// another call with 1.
bool RelayFake::wait_for(std::string_view event, std::size_t at_least,
                         std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (count(event) < at_least) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
