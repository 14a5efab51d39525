/*
 * Builds a throwaway network through a shell script, starts a real or scripted UPnP gateway inside
 * it and waits until that gateway reports itself in its log. Both constructors take the same path:
 * make the network, assemble the command, then call start_gateway. Failure at any step throws
 * nothing from here but leaves ready_ false, so a test must ask ready() first. The log file is
 * also how tests later see what the gateway did.
 */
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

bool UpnpLab::make_network(const std::string& outside) {
  static std::atomic<int> made{0};
  // The process id separates test programs running at once, and the counter separates labs within
  // one: process 1234 gets ks1234-0, then ks1234-1.
  prefix_ = "ks" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  return run_tool({"/bin/sh", kLab, "up", prefix_, outside}).status == 0;
}

UpnpLab::UpnpLab(std::string outside, bool allow) {
  if (!make_network(outside)) return;
  // miniupnpd applies the first permission rule that matches, so the allow line must stand before
  // the deny line that covers everything. Without it, every mapping is refused.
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
  // The -d option keeps miniupnpd in the foreground, and ip netns exec replaces itself with the
  // command, so the spawned pid is the gateway's own and can be signalled and reaped.
  start_gateway({.program = "/usr/sbin/ip",
                 .arguments = {"netns", "exec", this->gateway(), "/usr/sbin/miniupnpd", "-d", "-f",
                               (folder_ / "miniupnpd.conf").string(), "-P",
                               (folder_ / "miniupnpd.pid").string()}});
}

UpnpLab::UpnpLab(const ScriptedGateway& scripted) {
  if (!make_network("11.0.0.1")) return;
  // The script takes seconds: 250 ms is passed as 0.250000.
  const double delay = static_cast<double>(scripted.add_delay.count()) / 1000.0;
  // Python's -u switches off output buffering, so log lines reach the file at once and the wait in
  // start_gateway can see them.
  start_gateway({.program = "/usr/sbin/ip",
                 .arguments = {"netns", "exec", gateway(), "/usr/bin/python3", "-u",
                               KESTROVE_UPNP_GATEWAY, "--lan", "192.168.77.1", "--external",
                               scripted.external, "--add-delay", std::to_string(delay), "--flood",
                               scripted.flood, "--flood-body", scripted.flood_body}});
}

void UpnpLab::start_gateway(platform::SpawnRequest request) {
  request.standard_output = platform::StandardStream::to_file(folder_ / "miniupnpd.log");
  request.standard_error = platform::StandardStream::to_file(folder_ / "miniupnpd.log");
  auto gateway = platform::spawn(request);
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

// Counts matches, which equals lines as long as the text occurs once in each; a line holding it
// twice adds two.
std::size_t UpnpLab::logged(const std::string& text) const {
  std::size_t count = 0;
  const std::string log = gateway_log();
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
    ++count;
  return count;
}

void UpnpLab::silence_gateway() const {
  if (gateway_ > 0) ::kill(gateway_, SIGSTOP);
}

UpnpLab::~UpnpLab() {
  // A stopped process does not act on SIGTERM until it is continued, and reaping it would then
  // wait. The network is taken down after the gateway has ended.
  if (gateway_ > 0) {
    ::kill(gateway_, SIGCONT);  // a test may have stopped it
    ::kill(gateway_, SIGTERM);
    (void)platform::reap(gateway_);
  }
  (void)run_tool({"/bin/sh", kLab, "down", prefix_});
}

}  // namespace test_support
