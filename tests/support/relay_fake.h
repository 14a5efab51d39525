#pragma once
// The relay service of the relay client's tests: tests/support/relay_fake/
// relay.py on Debian's python3-websockets, serving wss:// on a loopback port
// under the built-in relay's host name with a certificate of the test CA.
// While the object lives, every outbound connection of the process goes to it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "tests/support/https_fake.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class RelayFake {
 public:
  // `fault` names one changed behaviour of relay.py (empty: none).
  explicit RelayFake(std::string_view fault = "");
  ~RelayFake();
  RelayFake(const RelayFake&) = delete;
  RelayFake& operator=(const RelayFake&) = delete;

  // Zero when the fake did not start.
  std::uint16_t port() const { return port_; }
  // Its events so far, one object each ("event" and the event's fields).
  std::vector<json::value> events() const;
  std::size_t count(std::string_view event) const;
  // Waits until `count(event)` reaches `at_least` or `limit` passes.
  bool wait_for(std::string_view event, std::size_t at_least = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  TempDir folder_;
  pid_t pid_ = 0;
  int input_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<TestEndpoints> endpoints_;
};

}  // namespace test_support
