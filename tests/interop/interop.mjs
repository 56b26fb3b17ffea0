// Interop checks between the native peer (halvo-libp2p-peer) and a js-libp2p node on
// 127.0.0.1. Usage: node --import ./polyfill.mjs interop.mjs <check> <path to halvo-libp2p-peer>
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { encode as cborEncode, decode as cborDecode } from 'cborg'
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { readAll, sendAll } from './stream_io.mjs'
import { ECHO, STREAM_LIMITS, digest, echo, handleEcho, pattern, startNativePeer as startPeer } from './native_peer.mjs'

const [check, peerBinary] = process.argv.slice(2)

async function startJsNode (services = {}) {
  const node = await createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false },
    services
  })
  await handleEcho(node)
  return node
}

// The native peer, with its stdout read as JSON events.
const startNativePeer = (args) => startPeer(peerBinary, args)

async function nativeListener (extra = []) {
  const peer = startNativePeer(['--listen', '/ip4/127.0.0.1/tcp/0', ...extra])
  const listening = await peer.waitFor((e) => e.event === 'listening', 'listening')
  return { peer, listening, addr: multiaddr(`${listening.addrs[0]}/p2p/${listening.peer_id}`) }
}

const DIRECT = '/halvo/direct-message/1.0.0'

// One request-response exchange: the request, a half-close, then the response to its end.
async function exchange (node, target, protocol, request) {
  const stream = await node.dialProtocol(target, protocol, STREAM_LIMITS)
  const reading = readAll(stream)
  reading.catch(() => {})  // a reset is reported through the returned promise
  await sendAll(stream, request)
  await stream.close()
  return reading
}

const checks = {
  async identify_both_ways () {
    const node = await startJsNode({ identify: identify() })
    const { peer, listening, addr } = await nativeListener()
    try {
      const seen = new Promise((resolve) => node.addEventListener('peer:identify', (e) => {
        if (e.detail.peerId.toString() === listening.peer_id) resolve(e.detail)
      }))
      await node.dial(addr)
      const info = await seen
      assert.equal(info.protocolVersion, '/halvo/client/1.1')
      assert.match(info.agentVersion, /^halvo\//)
      assert.ok(info.protocols.includes('/halvo/direct-message/1.0.0'))
      assert.ok(info.protocols.includes('/ipfs/ping/1.0.0'))
      assert.ok(!info.protocols.includes('/halvo/mailbox/2.0.0'))
      assert.ok(info.listenAddrs.some((a) => a.toString() === listening.addrs[0]))
      // The native side read js's message too, with the address it saw us at.
      const jsId = node.peerId.toString()
      const native = await peer.waitFor((e) => e.event === 'identify' && e.peer_id === jsId, 'native identify')
      assert.match(native.agent_version, /^js-libp2p\//)
      assert.ok(native.protocols.includes('/ipfs/id/1.0.0'))
      assert.match(native.observed_addr, /^\/ip4\/127\.0\.0\.1\/tcp\/\d+(\/p2p\/\w+)?$/)
      assert.ok(native.listen_addrs.some((a) => a === node.getMultiaddrs()[0].decapsulateCode(421).toString()))
    } finally { peer.stop(); await node.stop() }
  },

  async ping_both_ways () {
    const node = await startJsNode({ identify: identify(), ping: ping() })
    const { peer, addr } = await nativeListener(['--ping-interval-ms', '200'])
    try {
      const rtt = await node.services.ping.ping(addr)
      assert.ok(typeof rtt === 'number' && rtt >= 0)
      const jsId = node.peerId.toString()
      await peer.waitFor((e) => e.event === 'ping' && e.peer_id === jsId, 'native ping of js')
      assert.ok(!peer.events.some((e) => e.event === 'ping_failed'))
    } finally { peer.stop(); await node.stop() }
  },

  async request_limits () {
    const node = await startJsNode()
    const { peer, addr } = await nativeListener()
    try {
      // A CBOR byte string whose whole encoding is exactly the 1 MiB request limit.
      const exact = cborEncode(new Uint8Array(1048576 - 5))
      assert.equal(exact.length, 1048576)
      const answer = await exchange(node, addr, DIRECT, exact)
      assert.equal(cborDecode(answer), 1048576)
      await peer.waitFor((e) => e.event === 'request' && e.length === 1048576, 'request of the limit')
      // One byte more is refused with the limit's text; js gets no answer.
      const over = cborEncode(new Uint8Array(1048577 - 5))
      const refused = await exchange(node, addr, DIRECT, over).then((a) => a, () => null)
      assert.ok(refused === null || refused.length === 0)
      const failure = await peer.waitFor((e) => e.event === 'inbound_failure', 'refusal')
      assert.match(failure.error, /request exceeds the 1048576-byte protocol limit/)
    } finally { peer.stop(); await node.stop() }
  },

  async native_requests_js () {
    const node = await startJsNode()
    let bodies = 0
    // js answers only after the native side half-closed (it reads to the end first).
    await node.handle(DIRECT, async (stream) => {
      const request = cborDecode(await readAll(stream))
      bodies++
      const size = request.body.length
      const reply = size > 1000 ? new Uint8Array(4097 - 3) : new Uint8Array(0)
      const response = size > 1000 ? cborEncode(reply) : cborEncode({ status: 'accepted', length: size })
      await sendAll(stream, response)
      await stream.close()
    }, STREAM_LIMITS)
    const dir = mkdtempSync(join(tmpdir(), 'halvo-interop-'))
    const small = join(dir, 'small.cbor')
    writeFileSync(small, cborEncode({ body: new Uint8Array(10) }))
    const big = join(dir, 'big.cbor')
    writeFileSync(big, cborEncode({ body: new Uint8Array(2000) }))
    const target = node.getMultiaddrs()[0].toString()
    const ok = startNativePeer(['--dial', target, '--request', DIRECT, small])
    const tooLong = startNativePeer(['--dial', target, '--request', DIRECT, big])
    try {
      const response = await ok.waitFor((e) => e.event === 'response', 'response')
      assert.equal(response.length, cborEncode({ status: 'accepted', length: 10 }).length)
      const failed = await tooLong.waitFor((e) => e.event === 'request_failed', 'refused response')
      assert.match(failed.error, /response exceeds the 4096-byte protocol limit/)
      assert.equal(bodies, 2)
    } finally { ok.stop(); tooLong.stop(); await node.stop(); rmSync(dir, { recursive: true, force: true }) }
  },

  async stream_cap () {
    const node = await startJsNode()
    const { peer, addr } = await nativeListener(['--hold-requests', '--timeout-scale-ms', '100'])
    try {
      await node.dial(addr)
      const body = cborEncode({ n: 1 })
      const results = await Promise.allSettled(Array.from({ length: 101 }, () =>
        exchange(node, addr, DIRECT, body)))
      // 100 held until their (scaled) 30 s time-out, one refused at once: none is answered.
      assert.ok(results.every((r) => r.status === 'rejected' || r.value.length === 0))
      const timeouts = () => peer.events.filter((e) => e.event === 'inbound_failure' && /Timeout/.test(e.error)).length
      await peer.waitFor(() => timeouts() >= 100, '100 time-outs')
      assert.equal(peer.events.filter((e) => e.event === 'request').length, 100)
      assert.equal(timeouts(), 100)
    } finally { peer.stop(); await node.stop() }
  },

  // Not a pass/fail check: sequential small request-response round trips on one connection,
  // js -> js and js -> native, printed for the benchmark notes.
  async request_rate () {
    const node = await startJsNode()
    const other = await startJsNode()
    const reply = cborEncode(new Uint8Array(38))
    await other.handle(DIRECT, async (stream) => {
      await readAll(stream)
      await sendAll(stream, reply)
      await stream.close()
    }, STREAM_LIMITS)
    const { peer, addr } = await nativeListener()
    const request = cborEncode(new Uint8Array(197))
    const run = async (target) => {
      await exchange(node, target, DIRECT, request)
      const times = []
      const end = performance.now() + 3000
      while (performance.now() < end) {
        const t = performance.now()
        await exchange(node, target, DIRECT, request)
        times.push(performance.now() - t)
      }
      times.sort((a, b) => a - b)
      return { perSecond: (times.length / 3).toFixed(0), p50us: (times[times.length >> 1] * 1000).toFixed(0) }
    }
    try {
      const js = await run(other.getMultiaddrs()[0])
      const native = await run(addr)
      console.log(`request-response round trips: js -> js ${js.perSecond}/s p50 ${js.p50us} us; js -> native ${native.perSecond}/s p50 ${native.p50us} us`)
    } finally { peer.stop(); await node.stop(); await other.stop() }
  },

  async request_timeouts () {
    const node = await startJsNode()
    const { peer, addr } = await nativeListener(['--hold-requests', '--timeout-scale-ms', '50'])
    try {
      await node.dial(addr)
      const body = cborEncode({ n: 2 })
      // The realtime-bridge request times out (8 units) while presence still waits (30 units).
      const bridge = exchange(node, addr, '/halvo/realtime-bridge/1.0.0', body).catch(() => null)
      const presence = exchange(node, addr, '/halvo/presence/1.0.0', body).catch(() => null)
      await peer.waitFor((e) => e.event === 'inbound_failure' && e.member === 'realtime_bridge', 'bridge time-out')
      assert.ok(!peer.events.some((e) => e.event === 'inbound_failure' && e.member === 'presence'))
      await peer.waitFor((e) => e.event === 'inbound_failure' && e.member === 'presence', 'presence time-out')
      await Promise.all([bridge, presence])
    } finally { peer.stop(); await node.stop() }
  },
  async js_dials_native () {
    const node = await startJsNode()
    const { peer, listening, addr } = await nativeListener()
    try {
      const connection = await node.dial(addr)
      assert.equal(connection.remotePeer.toString(), listening.peer_id)
      const jsId = node.peerId.toString()
      await peer.waitFor((e) => e.event === 'connected' && e.peer_id === jsId && e.direction === 'inbound', 'inbound connection')
      const data = pattern(100000, 1)
      assert.equal(digest(await echo(node, addr, data)), digest(data))
      await connection.close()
      await peer.waitFor((e) => e.event === 'closed' && e.peer_id === jsId, 'closed event')
    } finally { peer.stop(); await node.stop() }
  },

  async native_dials_js () {
    const node = await startJsNode()
    const jsAddr = node.getMultiaddrs()[0].toString()
    const jsId = node.peerId.toString()
    const peer = startNativePeer(['--dial', jsAddr])
    try {
      const listening = await peer.waitFor((e) => e.event === 'listening', 'listening')
      await peer.waitFor((e) => e.event === 'connected' && e.peer_id === jsId && e.direction === 'outbound', 'outbound connection')
      const echoed = await peer.waitFor((e) => e.event === 'echo', 'echo over the dialled connection')
      assert.equal(echoed.ok, true)
      assert.equal(echoed.bytes, 1 << 20)
      // js can open streams over the connection the native side dialled.
      const data = pattern(5000, 2)
      const nativeId = peerIdFromString(listening.peer_id)
      assert.equal(digest(await echo(node, nativeId, data)), digest(data))
    } finally { peer.stop(); await node.stop() }
  },

  async wrong_peer_id () {
    const node = await startJsNode()
    const other = peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toString()
    // The native dialler refuses a js node that is not the peer it dialled.
    const jsAddr = node.getMultiaddrs()[0].decapsulateCode(421).toString()
    const peer = startNativePeer(['--dial', `${jsAddr}/p2p/${other}`])
    const { peer: listener, listening } = await nativeListener()
    try {
      const error = await peer.waitFor((e) => e.event === 'error', 'dial error')
      assert.match(error.message, /wrong_peer_id/)
      assert.ok(!peer.events.some((e) => e.event === 'connected'))
      // And js refuses a native listener that is not the peer it dialled.
      await assert.rejects(node.dial(multiaddr(`${listening.addrs[0]}/p2p/${other}`)))
    } finally { peer.stop(); listener.stop(); await node.stop() }
  },

  async concurrent_streams () {
    const node = await startJsNode()
    const { peer, addr } = await nativeListener()
    try {
      await node.dial(addr)
      const payloads = Array.from({ length: 100 }, (_, i) => pattern(2000 + i * 97, i))
      const echoed = await Promise.all(payloads.map((p) => echo(node, addr, p)))
      echoed.forEach((e, i) => assert.equal(digest(e), digest(payloads[i]), `stream ${i}`))
    } finally { peer.stop(); await node.stop() }
  },

  async large_stream () {
    const node = await startJsNode()
    const other = await startJsNode()
    const { peer, addr } = await nativeListener()
    try {
      const data = pattern(16 * 1024 * 1024, 3)
      const mbps = (ms) => ((2 * data.length) / 1e6 / (ms / 1000)).toFixed(1)
      let start = performance.now()
      assert.equal(digest(await echo(node, addr, data)), digest(data))
      const nativeMs = performance.now() - start
      // The same echo between two js-libp2p nodes, for comparison.
      start = performance.now()
      assert.equal(digest(await echo(node, other.getMultiaddrs()[0], data)), digest(data))
      const jsMs = performance.now() - start
      console.log(`16 MiB echo: js <-> native ${mbps(nativeMs)} MB/s, js <-> js ${mbps(jsMs)} MB/s (bytes both ways)`)
    } finally { peer.stop(); await node.stop(); await other.stop() }
  },

  async half_close () {
    const node = await startJsNode()
    const { peer, addr } = await nativeListener()
    try {
      // All data goes out and the writing side closes before anything is read: the echo
      // must still arrive on the half-closed stream.
      const stream = await node.dialProtocol(addr, ECHO, STREAM_LIMITS)
      const data = pattern(300000, 4)
      await sendAll(stream, data)
      await stream.close()
      assert.equal(stream.writeStatus, 'closed')
      const echoed = await readAll(stream)
      assert.equal(digest(echoed), digest(data))
    } finally { peer.stop(); await node.stop() }
  }
}

import { peerIdFromString } from '@libp2p/peer-id'

if (!checks[check] || !peerBinary) {
  console.error(`usage: interop.mjs <${Object.keys(checks).join('|')}> <halvo-libp2p-peer>`)
  process.exit(2)
}
try {
  await checks[check]()
  console.log(`${check}: ok`)
  process.exit(0)
} catch (err) {
  console.error(`${check}: FAILED`, err)
  process.exit(1)
}
