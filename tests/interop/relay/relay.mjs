// Relay and WebSocket checks against the native stack.
//
// reservation_and_circuit runs across three network namespaces made by tests/netns/netns_bench.sh
// (this script in the third, the first two left empty): a js circuit relay v2 server
// (relay_server.mjs) in the first, the native peer with no listener of its own in the second
// reserving a slot on it and renewing it, and here a js client and a native client reaching
// that peer through the circuit, a dial to an unreserved peer refused by name, and the native
// listener closing when the relay stops. The WebSocket checks run on 127.0.0.1.
//
//   node --import ./polyfill.mjs relay.mjs <check> <halvo_relay_peer binary> <test data dir>
import assert from 'node:assert/strict'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { multiaddr } from '@multiformats/multiaddr'
import { readFileSync } from 'node:fs'
import { createLibp2p } from 'libp2p'
import { eventProgram, runCheck } from '../event_program.mjs'

const [check, peerBinary, dataDir] = process.argv.slice(2)

async function node (services, transports = [tcp()], listen = ['/ip4/127.0.0.1/tcp/0']) {
  return createLibp2p({
    addresses: { listen },
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false },
    connectionGater: { denyDialMultiaddr: () => false },
    services
  })
}

function nativePeer (args, ns) {
  return eventProgram(peerBinary, args, ns)
}

// A js listener on WebSocket (plain, or TLS with the test CA's certificate for "localhost"
// and 127.0.0.1) that the native WebSocket transport dials and pings; an untrusted name fails.
async function websocketCheck (tls) {
  const init = tls
    ? { https: { cert: readFileSync(`${dataDir}/websocket_server_cert.pem`), key: readFileSync(`${dataDir}/websocket_server_key.pem`) } }
    : {}
  const js = await createLibp2p({
    addresses: { listen: [tls ? '/ip4/127.0.0.1/tcp/0/tls/ws' : '/ip4/127.0.0.1/tcp/0/ws'] },
    transports: [webSockets(init)],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false },
    services: { identify: identify(), ping: ping() }
  })
  try {
    const listen = js.getMultiaddrs().find((a) => a.toString().includes('/ws'))
    const port = listen.toString().match(/\/tcp\/(\d+)/)[1]
    const id = js.peerId.toString()
    const ca = `${dataDir}/websocket_test_ca.pem`
    const addr = tls
      ? `/ip4/127.0.0.1/tcp/${port}/tls/sni/localhost/ws/p2p/${id}`
      : `/ip4/127.0.0.1/tcp/${port}/ws/p2p/${id}`
    const ok = nativePeer(['ws-dial', addr, ca])
    await ok.waitFor((l) => l === 'PING ok', `native ping over ${addr}`)
    await ok.exited
    if (tls) {
      const wrong = nativePeer(['ws-dial', `/ip4/127.0.0.1/tcp/${port}/tls/sni/halvo.invalid/ws/p2p/${id}`, ca])
      const line = await wrong.waitFor((l) => l.startsWith('ERROR '), 'refused certificate')
      assert.ok(line.includes('TLS'), line)
      await wrong.exited
    }
  } finally {
    await js.stop()
  }
}

const checks = {
  async websocket_plain () { await websocketCheck(false) },
  async websocket_tls () { await websocketCheck(true) },
  async reservation_and_circuit () {
    const names = (process.env.NETNS_NAMES ?? '').split(' ').filter(Boolean)
    const addrs = (process.env.NETNS_ADDRS ?? '').split(' ').filter(Boolean)
    if (names.length !== 3 || process.env.NETNS_INDEX !== '3') {
      throw new Error('run by netns_bench.sh in the third of three namespaces (true true <this>)')
    }
    const [relayNs, reserverNs] = names
    const here = `/ip4/${addrs[2]}/tcp/0`
    const relay = eventProgram(process.execPath,
      ['--import', './polyfill.mjs', 'relay_server.mjs', `/ip4/${addrs[0]}/tcp/0`], relayNs)
    let peer = null
    let client = null
    try {
      const relayAddr = (await relay.waitFor((l) => l.startsWith('RELAY '), 'relay address')).slice(6)
      assert.ok(relayAddr.startsWith(`/ip4/${addrs[0]}/tcp/`), relayAddr)
      peer = nativePeer(['reserve', relayAddr, '300'], reserverNs)
      const id = (await peer.waitFor((l) => l.startsWith('PEER '), 'peer id')).slice(5)
      await peer.waitFor((l) => l === 'ACCEPTED 0', 'reservation')
      await peer.waitFor((l) => l === 'ACCEPTED 1', 'renewal')
      const listen = (await peer.waitFor((l) => l.startsWith('LISTEN '), 'listen address')).slice(7)
      assert.equal(listen, `${relayAddr}/p2p-circuit`)
      const circuit = `${relayAddr}/p2p-circuit/p2p/${id}`

      // A js client reaches the native peer through the relay.
      client = await node({ identify: identify(), ping: ping({ runOnLimitedConnection: true }) },
        [tcp(), circuitRelayTransport()], [here])
      const rtt = await client.services.ping.ping(multiaddr(circuit))
      assert.ok(rtt >= 0)
      await peer.waitFor((l) => l === `RELAYED ${client.peerId.toString()}`, 'relayed js client')

      // A native client too.
      const dialer = nativePeer(['dial', circuit])
      await dialer.waitFor((l) => l === 'PING ok', 'native ping through the relay')
      assert.equal(await dialer.exited, 0)

      // A peer without a reservation is refused by name.
      const strangerNode = await node({}, [tcp()], [])
      const stranger = strangerNode.peerId.toString()
      await strangerNode.stop()
      const refused = nativePeer(['dial', `${relayAddr}/p2p-circuit/p2p/${stranger}`])
      const line = await refused.waitFor((l) => l.startsWith('ERROR '), 'refusal')
      assert.ok(line.includes('NoReservation'), line)
      await refused.exited

      // Stopping the relay closes the native circuit listener.
      await client.stop()
      relay.send('stop')
      await relay.waitFor((l) => l === 'STOPPED', 'relay stopped')
      const closed = await peer.waitFor((l) => l.startsWith('CLOSED '), 'listener closed')
      assert.notEqual(closed, 'CLOSED clean')
      assert.ok(peer.lines.includes(`EXPIRED ${listen}`), peer.lines.join(' | '))
      assert.equal(await peer.exited, 0)
    } finally {
      peer?.child.kill()
      await client?.stop()
      relay.child.kill()
    }
  }
}

await runCheck(checks, check)
