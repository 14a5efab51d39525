/*
 * Moves the calling thread between network namespaces and builds a temporary one with the ip tool.
 * Since setns changes only the calling thread, an InNamespace must be destroyed on the thread that
 * made it.
 */
#include "tests/support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "tests/support/tool_run.h"

namespace test_support {

bool enter_namespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// home_ is declared before entered_, so the original namespace is opened before the thread leaves
// it.
InNamespace::InNamespace(const std::string& name)
    : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)), entered_(enter_namespace(name)) {}

InNamespace::~InNamespace() {
  if (home_ >= 0) {
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
}

VethNamespace::VethNamespace() {
  static std::atomic<int> made{0};
  // The process id separates concurrent test programs and the counter separates objects, as in
  // ks1234-v0.
  name_ = "ks" + std::to_string(::getpid()) + "-v" + std::to_string(made++);
  // The chain stops at the first failing step and leaves ready_ false.
  ready_ = run_tool({"/usr/sbin/ip", "netns", "add", name_}).status == 0 && ip("link set lo up") &&
           ip("link add a0 type veth peer name a1") && ip("addr add 10.77.0.1/24 dev a0") &&
           ip("addr add 10.77.0.2/24 dev a1") && ip("link set a0 up") && ip("link set a1 up") &&
           ip("route add 224.0.0.0/4 dev a0");
}

VethNamespace::~VethNamespace() {
  (void)run_tool({"/usr/sbin/ip", "netns", "del", name_});
}

bool VethNamespace::ip(const std::string& arguments) const {
  return run_tool({"/bin/sh", "-c", "/usr/sbin/ip -n " + name_ + " " + arguments}).status == 0;
}

}  // namespace test_support
