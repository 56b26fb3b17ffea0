// Interop checks over QUIC (/quic-v1) between the native peer (halvo-libp2p-peer) and a
// js-libp2p node with @chainsafe/libp2p-quic, on 127.0.0.1.
// Usage: node --import ./polyfill.mjs quic.mjs <check> <path to halvo-libp2p-peer>
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { digest, echo, handleEcho, pattern, startNativePeer as startPeer } from '../native_peer.mjs'

const LISTEN = '/ip4/127.0.0.1/udp/0/quic-v1'
const [check, peerBinary] = process.argv.slice(2)

async function startJsNode () {
  const node = await createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: [LISTEN] },
    transports: [quic()],
    connectionMonitor: { enabled: false },
    services: { identify: identify(), ping: ping() }
  })
  await handleEcho(node)
  return node
}

// The native peer, with its stdout read as JSON events; generous waits: a loaded machine may
// take long, and a broken check fails there instead of hanging.
const startNativePeer = (args) => startPeer(peerBinary, args, 60000)

async function nativeListener () {
  const peer = startNativePeer(['--listen', LISTEN])
  const listening = await peer.waitFor((e) => e.event === 'listening', 'listening')
  const quicAddr = listening.addrs.find((a) => a.endsWith('/quic-v1'))
  assert.ok(quicAddr, `no QUIC listen address in ${JSON.stringify(listening.addrs)}`)
  return { peer, listening, quicAddr, addr: multiaddr(`${quicAddr}/p2p/${listening.peer_id}`) }
}

const checks = {
  async js_dials_native () {
    const node = await startJsNode()
    const { peer, listening, quicAddr, addr } = await nativeListener()
    try {
      const seen = new Promise((resolve) => node.addEventListener('peer:identify', (e) => {
        if (e.detail.peerId.toString() === listening.peer_id) resolve(e.detail)
      }))
      const connection = await node.dial(addr)
      assert.equal(connection.remotePeer.toString(), listening.peer_id)
      const jsId = node.peerId.toString()
      await peer.waitFor((e) => e.event === 'connected' && e.peer_id === jsId && e.direction === 'inbound', 'inbound connection')
      // Several streams at once, one of them larger than a flow-control window.
      const payloads = [pattern(100000, 1), pattern(12 * 1024 * 1024, 2), ...Array.from({ length: 20 }, (_, i) => pattern(3000 + i * 101, i))]
      const echoed = await Promise.all(payloads.map((p) => echo(node, addr, p)))
      echoed.forEach((e, i) => assert.equal(digest(e), digest(payloads[i]), `stream ${i}`))
      // Identify over QUIC names the QUIC listen address; ping answers.
      const info = await seen
      assert.ok(info.listenAddrs.some((a) => a.toString() === quicAddr))
      const rtt = await node.services.ping.ping(peerIdFromString(listening.peer_id))
      assert.ok(rtt >= 0)
      await connection.close()
      await peer.waitFor((e) => e.event === 'closed' && e.peer_id === jsId, 'closed event')
    } finally { peer.stop(); await node.stop() }
  },

  async native_dials_js () {
    const node = await startJsNode()
    const jsAddr = node.getMultiaddrs().find((a) => a.toString().includes('/quic-v1')).toString()
    const jsId = node.peerId.toString()
    const peer = startNativePeer(['--dial', jsAddr])
    try {
      const listening = await peer.waitFor((e) => e.event === 'listening', 'listening')
      await peer.waitFor((e) => e.event === 'connected' && e.peer_id === jsId && e.direction === 'outbound', 'outbound connection')
      const echoed = await peer.waitFor((e) => e.event === 'echo', 'echo over the dialled connection')
      assert.equal(echoed.ok, true)
      assert.equal(echoed.bytes, 1 << 20)
      // js opens streams over the connection the native side dialled.
      const data = pattern(5000, 3)
      assert.equal(digest(await echo(node, peerIdFromString(listening.peer_id), data)), digest(data))
      const native = await peer.waitFor((e) => e.event === 'identify' && e.peer_id === jsId, 'native identify')
      assert.match(native.agent_version, /^js-libp2p\//)
      assert.match(native.observed_addr, /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1(\/p2p\/\w+)?$/)
    } finally { peer.stop(); await node.stop() }
  },

  async wrong_peer_id () {
    const node = await startJsNode()
    const other = peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toString()
    // The native dialler refuses a js node that is not the peer it dialled.
    const jsAddr = node.getMultiaddrs().find((a) => a.toString().includes('/quic-v1')).decapsulateCode(421).toString()
    const peer = startNativePeer(['--dial', `${jsAddr}/p2p/${other}`])
    const { peer: listener, quicAddr } = await nativeListener()
    try {
      const error = await peer.waitFor((e) => e.event === 'error', 'dial error')
      assert.match(error.message, /wrong_peer_id/)
      assert.ok(!peer.events.some((e) => e.event === 'connected'))
      // And js refuses a native listener that is not the peer it dialled.
      await assert.rejects(node.dial(multiaddr(`${quicAddr}/p2p/${other}`)))
      // js checks the peer id once the QUIC handshake is done, so the listener may have counted
      // the connection for a moment (on a loaded machine, about one run in two); it must not stay.
      const jsId = node.peerId.toString()
      if (listener.events.some((e) => e.event === 'connected' && e.peer_id === jsId)) {
        await listener.waitFor((e) => e.event === 'closed' && e.peer_id === jsId, 'the refused connection closed')
      }
    } finally { peer.stop(); listener.stop(); await node.stop() }
  }
}

const run = checks[check]
if (!run) {
  console.error(`unknown check ${check}; one of ${Object.keys(checks).join(', ')}`)
  process.exit(2)
}
try {
  await run()
  console.log(`PASS ${check}`)
  process.exit(0)
} catch (e) {
  console.error(`FAIL ${check}: ${e.stack ?? e}`)
  process.exit(1)
}
