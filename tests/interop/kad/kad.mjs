// js-libp2p Kademlia DHT servers (@libp2p/kad-dht in server mode) for the native Kademlia client,
// and a DNS resolver of its own (node:dgram, written here from RFC 1035) for /dnsaddr. Each check
// starts its js nodes on loopback, runs the native peer program and reads its lines.
//
//   node --import ./polyfill.mjs kad.mjs <check> <halvo_kad_peer>
//
// Checks:
//   find_node   three servers that know each other; the native client, knowing one, looks up a
//               random key and must hear of all three, and no server may take it for a server.
//   bootstrap   the same servers; the refresh must fill the native routing table with all three.
//   dnsaddr     the native peer dials /dnsaddr/kad.test/p2p/<A> through the resolver here, whose
//               zone names another peer first and then A; it must reach A.
import { spawn } from 'node:child_process'
import dgram from 'node:dgram'
import { createInterface } from 'node:readline'

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const KAD = '/ipfs/kad/1.0.0'
const [check, peerBinary] = process.argv.slice(2)

function fail (why) {
  console.error(`FAIL ${check}: ${why}`)
  process.exit(1)
}

async function server () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false },
    services: {
      identify: identify(),
      ping: ping(),
      // Loopback addresses are what this test has: keep them in answers.
      dht: kadDHT({ protocol: KAD, clientMode: false, peerInfoMapper: passthroughMapper })
    }
  })
}

// Runs the native peer to its end; its stdout lines.
function runPeer (args) {
  return new Promise((resolve, reject) => {
    const child = spawn(peerBinary, args, { stdio: ['ignore', 'pipe', 'inherit'] })
    const lines = []
    createInterface({ input: child.stdout }).on('line', (line) => {
      console.log(`native: ${line}`)
      lines.push(line)
    })
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('native peer hung')) }, 60000)
    child.on('exit', (code) => { clearTimeout(timer); resolve({ code, lines }) })
  })
}

function words (lines, tag) {
  return lines.filter((l) => l.startsWith(`${tag} `)).map((l) => l.slice(tag.length + 1))
}

// Three servers, B and C connected to A so that A's routing table holds them.
async function dhtOfThree () {
  const nodes = [await server(), await server(), await server()]
  for (const n of nodes.slice(1)) await n.dial(nodes[0].getMultiaddrs()[0])
  const deadline = Date.now() + 10000
  while (nodes[0].services.dht.routingTable.size < 2) {
    if (Date.now() > deadline) fail('the js servers did not learn each other')
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  return nodes
}

// The native client must not pass for a DHT server: what it told each server in identify lists
// no Kademlia protocol, and no server took it into its routing table.
function watchIdentify (nodes) {
  const seen = []
  for (const n of nodes) {
    n.addEventListener('peer:identify', (event) => seen.push({ node: n, ...event.detail }))
  }
  return seen
}

async function nativeIsNoServer (seen, nativeId) {
  // The native peer leaves once the first server was sent its record; reading it may take a
  // moment longer here.
  const deadline = Date.now() + 10000
  let mine = []
  while ((mine = seen.filter((s) => s.peerId.toString() === nativeId)).length === 0) {
    if (Date.now() > deadline) fail('no server identified the native client')
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  for (const s of mine) {
    if (s.protocols.includes(KAD)) fail('the native client listed the Kademlia protocol')
    if (await s.node.services.dht.routingTable.find(s.peerId) != null) {
      fail('a server put the native client in its routing table')
    }
  }
}

async function findNode () {
  const nodes = await dhtOfThree()
  const target = (await server())
  const targetId = target.peerId.toString()
  await target.stop()
  const seen = watchIdentify(nodes)
  const { code, lines } = await runPeer(['find', nodes[0].getMultiaddrs()[0].toString(), targetId])
  if (code !== 0) fail(`native peer exited ${code}`)
  const closest = new Set(words(lines, 'CLOSEST'))
  for (const n of nodes) {
    if (!closest.has(n.peerId.toString())) fail(`lookup missed server ${nodes.indexOf(n)} ${n.peerId}`)
  }
  await nativeIsNoServer(seen, words(lines, 'PEER')[0])
  await Promise.all(nodes.map((n) => n.stop()))
}

async function bootstrap () {
  const nodes = await dhtOfThree()
  const { code, lines } = await runPeer(['bootstrap', nodes[0].getMultiaddrs()[0].toString()])
  if (code !== 0) fail(`native peer exited ${code}`)
  const table = new Set(words(lines, 'TABLE'))
  for (const n of nodes) {
    if (!table.has(n.peerId.toString())) fail(`routing table lacks ${n.peerId}`)
  }
  await Promise.all(nodes.map((n) => n.stop()))
}

// ---- a TXT-only DNS server (RFC 1035 section 4) ----

function nameAt (msg, at) {
  const labels = []
  while (msg[at] !== 0) {
    labels.push(msg.subarray(at + 1, at + 1 + msg[at]).toString('ascii'))
    at += 1 + msg[at]
  }
  return { name: labels.join('.'), end: at + 1 }
}

function txtAnswer (query, zone) {
  const { name, end } = nameAt(query, 12)
  const records = zone[name] ?? []
  const header = Buffer.alloc(12)
  query.copy(header, 0, 0, 2)
  header.writeUInt16BE(records.length > 0 ? 0x8180 : 0x8183, 2)
  header.writeUInt16BE(1, 4)
  header.writeUInt16BE(records.length, 6)
  const parts = [header, query.subarray(12, end + 4)]
  for (const text of records) {
    const data = Buffer.from(text, 'ascii')
    const rr = Buffer.alloc(12)
    rr.writeUInt16BE(0xc00c, 0)
    rr.writeUInt16BE(16, 2)
    rr.writeUInt16BE(1, 4)
    rr.writeUInt32BE(60, 6)
    rr.writeUInt16BE(data.length + 1, 10)
    parts.push(rr, Buffer.from([data.length]), data)
  }
  return Buffer.concat(parts)
}

async function dnsaddr () {
  const a = await server()
  const decoy = await server()
  const zone = {
    '_dnsaddr.kad.test': [
      `dnsaddr=${decoy.getMultiaddrs()[0].toString()}`,
      `dnsaddr=${a.getMultiaddrs()[0].toString()}`
    ]
  }
  const asked = []
  const socket = dgram.createSocket('udp4')
  socket.on('message', (msg, from) => {
    asked.push(nameAt(msg, 12).name)
    socket.send(txtAnswer(msg, zone), from.port, from.address)
  })
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve))
  const { code, lines } = await runPeer(['dnsaddr-dial', '127.0.0.1', String(socket.address().port),
    `/dnsaddr/kad.test/p2p/${a.peerId.toString()}`])
  if (code !== 0) fail(`native peer exited ${code}`)
  const connected = words(lines, 'CONNECTED')
  if (connected.length !== 1 || !connected[0].startsWith(a.peerId.toString())) {
    fail(`expected a connection to ${a.peerId}`)
  }
  if (asked.join(',') !== '_dnsaddr.kad.test') fail(`resolver was asked ${asked}`)
  if (decoy.getConnections().length !== 0) fail('the decoy peer was dialled')
  socket.close()
  await Promise.all([a.stop(), decoy.stop()])
}

const checks = { find_node: findNode, bootstrap, dnsaddr }
if (checks[check] == null) fail('unknown check')
await checks[check]()
console.log(`PASS ${check}`)
process.exit(0)
