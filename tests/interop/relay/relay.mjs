// Circuit relay v2 checks against the native relay client: a js relay server on 127.0.0.1,
// the native peer reserving a slot (and renewing it), a js client and a native client reaching
// it through the circuit, a dial to an unreserved peer refused by name, and the native
// listener closing when the relay stops.
//
//   node --import ./polyfill.mjs relay.mjs <check> <halvo_relay_peer binary>
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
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

const [check, peerBinary, dataDir] = process.argv.slice(2)

async function node (services, transports = [tcp()]) {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false },
    connectionGater: { denyDialMultiaddr: () => false },
    services
  })
}

// Runs the native peer and collects its event lines.
function nativePeer (args) {
  const child = spawn(peerBinary, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line)
    for (const w of [...waiters]) {
      if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line) }
    }
  })
  const exited = new Promise((resolve) => child.on('exit', resolve))
  return {
    child,
    lines,
    exited,
    waitFor (test, what, ms = 15000) {
      const hit = lines.find(test)
      if (hit) return Promise.resolve(hit)
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}: ${lines.join(' | ')}`)), ms)
        waiters.push({ test, resolve: (l) => { clearTimeout(timer); resolve(l) } })
      })
    }
  }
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
    const relay = await node({ identify: identify(), relay: circuitRelayServer() })
    const relayAddr = relay.getMultiaddrs()[0].toString()
    const peer = nativePeer(['reserve', relayAddr, '300'])
    try {
      const id = (await peer.waitFor((l) => l.startsWith('PEER '), 'peer id')).slice(5)
      await peer.waitFor((l) => l === 'ACCEPTED 0', 'reservation')
      await peer.waitFor((l) => l === 'ACCEPTED 1', 'renewal')
      const listen = (await peer.waitFor((l) => l.startsWith('LISTEN '), 'listen address')).slice(7)
      assert.ok(listen.endsWith('/p2p-circuit'), listen)
      const circuit = `${relayAddr}/p2p-circuit/p2p/${id}`

      // A js client reaches the native peer through the relay.
      const client = await node({ identify: identify(), ping: ping({ runOnLimitedConnection: true }) },
        [tcp(), circuitRelayTransport()])
      const rtt = await client.services.ping.ping(multiaddr(circuit))
      assert.ok(rtt >= 0)
      await peer.waitFor((l) => l === `RELAYED ${client.peerId.toString()}`, 'relayed js client')

      // A native client too.
      const dialer = nativePeer(['dial', circuit])
      await dialer.waitFor((l) => l === 'PING ok', 'native ping through the relay')
      await dialer.exited

      // A peer without a reservation is refused by name.
      const stranger = (await node({})).peerId.toString()
      const refused = nativePeer(['dial', `${relayAddr}/p2p-circuit/p2p/${stranger}`])
      const line = await refused.waitFor((l) => l.startsWith('ERROR '), 'refusal')
      assert.ok(line.includes('NoReservation'), line)
      await refused.exited

      // Stopping the relay closes the native circuit listener.
      await client.stop()
      await relay.stop()
      const closed = await peer.waitFor((l) => l.startsWith('CLOSED '), 'listener closed')
      assert.notEqual(closed, 'CLOSED clean')
      assert.ok(peer.lines.includes(`EXPIRED ${listen}`), peer.lines.join(' | '))
      await peer.exited
    } finally {
      peer.child.kill()
      await relay.stop()
    }
  }
}

if (!checks[check]) {
  console.error(`unknown check ${check}`)
  process.exit(2)
}
try {
  await checks[check]()
  process.exit(0)
} catch (err) {
  console.error(err)
  process.exit(1)
}
