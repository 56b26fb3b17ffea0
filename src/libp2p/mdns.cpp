#include "libp2p/mdns.h"

#include "core/log.h"
#include "libp2p/swarm.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {

namespace {

const core::Logger kLog{"halvo::libp2p::mdns"};

// mDNS here is IPv4 only, and circuit addresses belong to the relay, not to the link.
bool announced_on_link(const Multiaddr& address) {
  const auto parts = address.components();
  return !parts.empty() && parts[0].protocol == Protocol::Ip4 &&
         !address.contains(Protocol::P2pCircuit);
}

}  // namespace

Mdns::Mdns(Swarm& swarm) : SwarmBehaviour(swarm) {}

Mdns::~Mdns() = default;

void Mdns::start(const MdnsConfig& config) {
  // The service may outlive the swarm briefly while it closes: its callbacks hold the swarm
  // weakly, and this behaviour lives as long as the swarm.
  std::weak_ptr<Swarm> weak = swarm().weak_from_this();
  auto addresses = [weak] {
    std::vector<Multiaddr> out;
    if (auto self = weak.lock()) {
      for (auto& address : self->listen_addresses()) {
        if (announced_on_link(address))
          out.push_back(std::move(address));
      }
    }
    return out;
  };
  auto report = [this, weak](bool discovered) {
    return [this, weak, discovered](const auto& record) {
      auto self = weak.lock();
      if (!self || swarm_closed())
        return;
      MdnsEvent::Peers peers{{record.peer, record.address}};
      if (discovered)
        emit(MdnsEvent{MdnsEvent::Discovered{std::move(peers)}});
      else
        emit(MdnsEvent{MdnsEvent::Expired{std::move(peers)}});
    };
  };
  auto service = MdnsService::create(swarm().executor(), swarm().local_peer_id(),
                                     std::move(addresses), config, report(true), report(false));
  if (!service) {
    log_warn(kLog, "mdns disabled: behaviour creation failed",
             {{"err", service.error().message()}});
    return;
  }
  service_ = std::move(*service);
  service_->start();
}

void Mdns::on_close() {
  if (service_)
    service_->close();
}

}  // namespace halvo::libp2p
