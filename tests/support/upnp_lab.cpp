#include "tests/support/upnp_lab.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/spawn.h"
#include "tests/support/tool_run.h"

namespace test_support {
namespace {

const std::string kLab = KESTROVE_UPNP_LAB;

}  // namespace

UpnpLab::UpnpLab(std::string outside, bool allow) {
  static std::atomic<int> made{0};
  prefix_ = "ks" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  if (run_tool({"/bin/sh", kLab, "up", prefix_, outside}).status != 0) return;
  write_file(folder_ / "miniupnpd.conf",
             "ext_ifname=gw0\n"
             "listening_ip=gl0\n"
             "port=0\n"
             "enable_upnp=yes\n"
             "enable_natpmp=no\n"
             "secure_mode=no\n"
             "system_uptime=yes\n"
             "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n" +
                 std::string(allow ? "allow 1024-65535 192.168.77.0/24 1024-65535\n" : "") +
                 "deny 0-65535 0.0.0.0/0 0-65535\n");
  auto gateway = platform::spawn(
      {.program = "/usr/sbin/ip",
       .arguments = {"netns", "exec", this->gateway(), "/usr/sbin/miniupnpd", "-d", "-f",
                     (folder_ / "miniupnpd.conf").string(), "-P",
                     (folder_ / "miniupnpd.pid").string()},
       .standard_output = platform::StandardStream::to_file(folder_ / "miniupnpd.log"),
       .standard_error = platform::StandardStream::to_file(folder_ / "miniupnpd.log")});
  if (!gateway) return;
  gateway_ = gateway->pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (read_file(folder_ / "miniupnpd.log").find("HTTP listening on port") != std::string::npos) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string UpnpLab::gateway_log() const {
  return read_file(folder_ / "miniupnpd.log");
}

void UpnpLab::silence_gateway() const {
  if (gateway_ > 0) ::kill(gateway_, SIGSTOP);
}

UpnpLab::~UpnpLab() {
  if (gateway_ > 0) {
    ::kill(gateway_, SIGCONT);  // a test may have stopped it
    ::kill(gateway_, SIGTERM);
    (void)platform::reap(gateway_);
  }
  (void)run_tool({"/bin/sh", kLab, "down", prefix_});
}

}  // namespace test_support
