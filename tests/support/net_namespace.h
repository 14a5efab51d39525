#pragma once
// Network namespaces for the tests that need ports, routes or interfaces of
// their own: entering one from the test's thread, and a namespace with a
// veth pair made and removed by the test.

#include <string>

namespace test_support {

// Moves the calling thread into the named namespace ("/run/netns/NAME");
// threads it starts afterwards (the runtime's included) live there too.
bool enter_namespace(const std::string& name);

// The test thread in a namespace until the object goes; then back home.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_;
};

// A namespace with loopback up and a veth pair a0 (10.77.0.1/24) and a1
// (10.77.0.2/24), multicast routed over a0. Needs root.
class VethNamespace {
 public:
  VethNamespace();
  ~VethNamespace();
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // Runs `ip -n NAME ARGS...` as one shell line; true on success.
  bool ip(const std::string& arguments) const;

 private:
  std::string name_;
  bool ready_ = false;
};

}  // namespace test_support
