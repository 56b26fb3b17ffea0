// Local discovery over mDNS: announces the node's IPv4 TCP listen addresses on the link and
// reports the peers it hears, and their records running out, as MdnsEvent. Off unless the swarm
// is configured with SwarmConfig::mdns; when the service cannot start, the swarm logs a warning
// and runs without it.
//
// Threading: every member runs on the swarm's strand.
#pragma once

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "libp2p/mdns_service.h"
#include "libp2p/swarm_behaviour.h"

namespace halvo::libp2p {

struct MdnsEvent {
  using Peers = std::vector<std::pair<PeerId, Multiaddr>>;
  struct Discovered {
    Peers peers;
  };
  // The records of these addresses ran out without being announced again.
  struct Expired {
    Peers peers;
  };
  std::variant<Discovered, Expired> kind;
};

class Mdns final : public SwarmBehaviour {
 public:
  explicit Mdns(Swarm& swarm);
  ~Mdns() override;

  // Starts the service with `config`; once the swarm is shared (it reads its listen addresses).
  void start(const MdnsConfig& config);
  // True while local discovery runs (configured and started).
  [[nodiscard]] bool enabled() const noexcept { return service_ != nullptr; }

  void on_close() override;

 private:
  std::shared_ptr<MdnsService> service_;
};

}  // namespace halvo::libp2p
