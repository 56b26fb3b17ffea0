// A js-libp2p node with @libp2p/mdns for the namespace mDNS check: listens on TCP at the given
// IPv4 address, queries every 500 ms, prints "FOUND <peer>" per discovered peer and exits 0
// after the run time when it found at least two peers.
//
//   node --import ./polyfill.mjs mdns.mjs <IPv4 address> <run ms>
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const [address, runMs] = process.argv.slice(2)
const node = await createLibp2p({
  addresses: { listen: [`/ip4/${address}/tcp/4001`] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionMonitor: { enabled: false },
  peerDiscovery: [mdns({ interval: 500 })]
})
const found = new Set()
node.addEventListener('peer:discovery', (event) => {
  const id = event.detail.id.toString()
  if (!found.has(id)) {
    found.add(id)
    console.log(`FOUND ${id} ${event.detail.multiaddrs.map((a) => a.toString()).join(' ')}`)
  }
})
console.log(`PEER ${node.peerId.toString()}`)
await new Promise((resolve) => setTimeout(resolve, Number(runMs)))
await node.stop()
process.exit(found.size >= 2 ? 0 : 1)
