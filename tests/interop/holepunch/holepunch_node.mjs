// The js-libp2p peers of the hole-punching and AutoNAT v2 checks, one role per run. Prints one
// line per event; a "stop" line on stdin or the end of stdin stops the node and exits 0.
//
//   node --import ./polyfill.mjs holepunch_node.mjs server <listen multiaddr>
//     a circuit relay v2 server that is also an AutoNAT v2 server; prints "SERVER <multiaddr>".
//   node --import ./polyfill.mjs holepunch_node.mjs punch-dial <circuit> <listen> <announce>
//     (TCP, or QUIC over @chainsafe/libp2p-quic) a peer behind a NAT that knows its public address (<announce>, the router's address with
//     the listen port) and dials the circuit; DCUtR answers the other side's hole punch. Prints
//     "PEER <id>", "RELAYED <peer>" when the circuit is up and "DIRECT <peer> <inbound|outbound>
//     <remote addr>" for each direct connection to that peer.
import { noise } from '@chainsafe/libp2p-noise'
import { quic } from '@chainsafe/libp2p-quic'
import { yamux } from '@chainsafe/libp2p-yamux'
import { autoNATv2 } from '@libp2p/autonat-v2'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'

const [role, ...args] = process.argv.slice(2)

function options (listen, transports, services, announce = []) {
  return {
    addresses: { listen: [listen], appendAnnounce: announce },
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false },
    // The bench's unique-local and documentation addresses are what the peers have.
    connectionGater: { denyDialMultiaddr: () => false },
    services
  }
}

let node
if (role === 'server' && args.length === 1) {
  node = await createLibp2p(options(args[0], [tcp()], {
    identify: identify(),
    ping: ping(),
    relay: circuitRelayServer(),
    autonat: autoNATv2()
  }, [args[0]]))
  // Announced, so that it counts as confirmed: this node is the public one of the bench.
  console.log(`SERVER ${args[0]}/p2p/${node.peerId.toString()}`)
} else if (role === 'punch-dial' && args.length === 3) {
  const [circuit, listen, announce] = args
  // QUIC beside TCP when it listens on a QUIC address (the relay is reached over TCP).
  const transports = listen.includes('/quic-v1') ? [tcp(), quic(), circuitRelayTransport()] : [tcp(), circuitRelayTransport()]
  node = await createLibp2p(options(listen, transports, {
    identify: identify(),
    ping: ping({ runOnLimitedConnection: true }),
    dcutr: dcutr()
  }, [announce]))
  console.log(`PEER ${node.peerId.toString()}`)
  const target = multiaddr(circuit).getComponents().findLast((c) => c.name === 'p2p').value
  node.addEventListener('connection:open', (event) => {
    const connection = event.detail
    const remote = connection.remoteAddr.toString()
    if (connection.remotePeer.toString() === target && !remote.includes('/p2p-circuit')) {
      console.log(`DIRECT ${target} ${connection.direction} ${remote}`)
    }
  })
  const relayed = await node.dial(multiaddr(circuit))
  console.log(`RELAYED ${relayed.remotePeer.toString()}`)
} else {
  console.error('usage: holepunch_node.mjs server <listen> | punch-dial <circuit> <listen> <announce>')
  process.exit(2)
}

let stopping = null
function stop () {
  stopping ??= node.stop().then(() => process.exit(0))
  return stopping
}
process.on('SIGTERM', stop)
const input = createInterface({ input: process.stdin })
input.on('line', (line) => { if (line.trim() === 'stop') stop() })
input.on('close', stop)
