// A js-libp2p circuit relay v2 server on its own, for checks and benchmarks that run it in a
// namespace of its own. Prints "RELAY <listen multiaddr with /p2p>" once listening. A "stop"
// line on stdin, the end of stdin (the parent went away) or SIGTERM stops the node; it prints
// "STOPPED" and exits 0.
//
//   node --import ./polyfill.mjs relay_server.mjs <listen multiaddr>
//        [--data-limit BYTES] [--duration-limit MS]
//
// Without the limit options the relay applies js-libp2p's defaults to every circuit (128 KiB
// in both directions together, 2 minutes).
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'

const [listen, ...options] = process.argv.slice(2)
const reservations = {}
for (let i = 0; i < options.length; i += 2) {
  const [name, value] = [options[i], options[i + 1]]
  if (name === '--data-limit' && value != null) reservations.defaultDataLimit = BigInt(value)
  else if (name === '--duration-limit' && value != null) reservations.defaultDurationLimit = Number(value)
  else {
    console.error(`relay_server: unknown option ${name}`)
    process.exit(2)
  }
}
if (listen == null) {
  console.error('usage: relay_server.mjs <listen multiaddr> [--data-limit BYTES] [--duration-limit MS]')
  process.exit(2)
}

const relay = await createLibp2p({
  addresses: { listen: [listen] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionMonitor: { enabled: false },
  // TEST-NET addresses are what the namespace benches use; dial whatever a peer names.
  connectionGater: { denyDialMultiaddr: () => false },
  services: { identify: identify(), relay: circuitRelayServer({ reservations }) }
})
console.log(`RELAY ${relay.getMultiaddrs()[0].toString()}`)

let stopping = null
function stop () {
  stopping ??= relay.stop().then(() => {
    console.log('STOPPED')
    process.exit(0)
  })
  return stopping
}
process.on('SIGTERM', stop)
const input = createInterface({ input: process.stdin })
input.on('line', (line) => { if (line.trim() === 'stop') stop() })
input.on('close', stop)
