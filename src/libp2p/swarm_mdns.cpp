// The swarm's mDNS member: announces the node's IPv4 TCP listen addresses on the link and
// reports the peers it hears, and their records running out, as MdnsEvent.
#include "libp2p/swarm.h"

#include "core/log.h"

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

void Swarm::start_mdns() {
  if (!config_.mdns)
    return;
  std::weak_ptr<Swarm> weak = weak_from_this();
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
  auto report = [weak](bool discovered) {
    return [weak, discovered](const auto& record) {
      auto self = weak.lock();
      if (!self || self->closed_)
        return;
      MdnsEvent::Peers peers{{record.peer, record.address}};
      if (discovered)
        self->emit(MdnsEvent{MdnsEvent::Discovered{std::move(peers)}});
      else
        self->emit(MdnsEvent{MdnsEvent::Expired{std::move(peers)}});
    };
  };
  auto service = MdnsService::create(strand_, local_peer_id(), std::move(addresses), *config_.mdns,
                                     report(true), report(false));
  if (!service) {
    log_warn(kLog, "mdns disabled: behaviour creation failed",
             {{"err", service.error().message()}});
    return;
  }
  mdns_ = std::move(*service);
  mdns_->start();
}

}  // namespace halvo::libp2p
