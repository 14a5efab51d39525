#pragma once
// A home network with a real UPnP gateway for the P2P tests: three network
// namespaces made by tests/support/upnp_lab/lab.sh (a LAN host at
// 192.168.77.2, the gateway, an outside host) and Debian's miniupnpd-nftables
// serving the LAN side. Everything is removed when the object goes away.
// Needs root.
//
// In place of miniupnpd the gateway may be upnp_lab/gateway.py, a scripted
// IGDv1 gateway for what miniupnpd cannot show: no AddAnyPortMapping, any
// external address reported, AddPortMapping answers held back.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/spawn.h"
#include "tests/support/temp_dir.h"

namespace test_support {

struct ScriptedGateway {
  std::string external = "11.0.0.1";       // the address it reports
  std::chrono::milliseconds add_delay{0};  // before each AddPortMapping answer
  // "description" or "address": that answer is a hostile body, `flood_body`
  // ("huge": 100 MB, "endless", "trickle": endless, a byte every 50 ms).
  std::string flood = "none";
  std::string flood_body = "huge";
};

class UpnpLab {
 public:
  // `outside` is the gateway's address towards the outside host.
  // `allow` false: the gateway refuses every mapping.
  explicit UpnpLab(std::string outside = "11.0.0.1", bool allow = true);
  // The scripted gateway, its outside address 11.0.0.1; it logs one line
  // per action it answers.
  explicit UpnpLab(const ScriptedGateway& scripted);
  ~UpnpLab();
  UpnpLab(const UpnpLab&) = delete;
  UpnpLab& operator=(const UpnpLab&) = delete;

  // The namespaces exist and the gateway answers.
  bool ready() const { return ready_; }
  std::string lan() const { return prefix_ + "-lan"; }
  std::string gateway() const { return prefix_ + "-gw"; }
  std::string wan() const { return prefix_ + "-wan"; }
  // What the gateway logged so far.
  std::string gateway_log() const;
  // How many lines of the gateway's log contain `text`.
  std::size_t logged(const std::string& text) const;
  // A gateway that stops answering (SIGSTOP); it goes on when the lab ends.
  void silence_gateway() const;

 private:
  bool make_network(const std::string& outside);
  void start_gateway(platform::SpawnRequest request);
  TempDir folder_;
  std::string prefix_;
  pid_t gateway_ = 0;
  bool ready_ = false;
};

}  // namespace test_support
