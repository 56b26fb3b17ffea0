// Interop checks between the native peer (halvo-libp2p-peer) and a js-libp2p node on
// 127.0.0.1. Usage: node --import ./polyfill.mjs interop.mjs <check> <path to halvo-libp2p-peer>
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createHash } from 'node:crypto'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/halvo-test/echo/1.0.0'
const [check, peerBinary] = process.argv.slice(2)
const STREAM_LIMITS = { maxInboundStreams: 256, maxOutboundStreams: 256 }

async function startJsNode () {
  const node = await createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false }
  })
  await node.handle(ECHO, async (stream) => {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await drained(stream)
    }
    await stream.close()
  }, STREAM_LIMITS)
  return node
}

// The native peer, with its stdout read as JSON events.
function startNativePeer (args) {
  const child = spawn(peerBinary, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  const events = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    const event = JSON.parse(line)
    events.push(event)
    for (const w of [...waiters]) w()
  })
  const waitFor = (predicate, what, ms = 15000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}; saw ${JSON.stringify(events)}`)), ms)
    const test = () => {
      const found = events.find(predicate)
      if (found) { clearTimeout(timer); waiters.splice(waiters.indexOf(test), 1); resolve(found) }
    }
    waiters.push(test)
    test()
  })
  return { child, events, waitFor, stop: () => child.kill('SIGTERM') }
}

const drained = (stream) => new Promise((resolve) => stream.addEventListener('drain', resolve, { once: true }))

async function sendAll (stream, data, piece = 65536) {
  for (let i = 0; i < data.length; i += piece) {
    if (!stream.send(data.subarray(i, i + piece))) await drained(stream)
  }
}

async function readAll (stream) {
  const parts = []
  let size = 0
  for await (const chunk of stream) {
    const bytes = chunk instanceof Uint8Array ? chunk : chunk.subarray()
    parts.push(bytes)
    size += bytes.length
  }
  const out = new Uint8Array(size)
  let at = 0
  for (const p of parts) { out.set(p, at); at += p.length }
  return out
}

// Opens an echo stream, sends `data` while reading, closes the writing side, returns the echo.
async function echo (node, target, data) {
  const stream = await node.dialProtocol(target, ECHO, STREAM_LIMITS)
  const reading = readAll(stream)
  await sendAll(stream, data)
  await stream.close()
  return reading
}

function pattern (size, seed) {
  const out = new Uint8Array(size)
  for (let i = 0; i < size; i++) out[i] = (i * 31 + seed) & 0xff
  return out
}

const digest = (bytes) => createHash('sha256').update(bytes).digest('hex')

async function nativeListener () {
  const peer = startNativePeer(['--listen', '/ip4/127.0.0.1/tcp/0'])
  const listening = await peer.waitFor((e) => e.event === 'listening', 'listening')
  return { peer, listening, addr: multiaddr(`${listening.addrs[0]}/p2p/${listening.peer_id}`) }
}

const checks = {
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
