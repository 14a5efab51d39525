#pragma once
// The yardstick relay of the transport benchmark: the relay's messages over
// wss:// on a loopback port, on plain OpenSSL with a thread per connection,
// and each guest's data connection joined to the host's in one thread that
// moves whole reads of frames, unmasked in place, so that it is never what
// limits the relay client's pipe. While it lives, every outbound connection
// of the process goes to it.

#include <cstdint>
#include <memory>

namespace bench {

class RelayPeer {
 public:
  RelayPeer();
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  // Zero when it did not start.
  std::uint16_t port() const;
  // CPU seconds the last joined pair's thread has spent so far: what the
  // relay itself costs beside the pipe's wall time.
  double pair_cpu_seconds() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace bench
