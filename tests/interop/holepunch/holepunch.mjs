// Hole punching (DCUtR) and AutoNAT v2 checks against js-libp2p across NAT'ed namespaces, run by
// tests/netns/nat_bench.sh (this script is its driver and starts every peer in its namespace):
//
//   js_dials_native   the native peer behind router B reserves a slot on the js relay; a js
//                     peer behind router A dials it through the circuit; the native peer starts
//                     the hole punch and the two end on a direct connection (bench --cone-b).
//   js_dials_native_quic  the same over QUIC (@chainsafe/libp2p-quic on the js side), with the
//                     relay reached over TCP: the js peer dials as the QUIC client and the native
//                     peer sends random datagrams to the js peer's QUIC addresses.
//   native_to_native  two native peers, each behind a port-restricted NAT, one dialling the
//                     other through the js relay; both dial at the synchronised moment from
//                     their listen ports, and the crossing SYNs make a TCP simultaneous open.
//   native_to_native_quic  the same over QUIC: the two listen on QUIC only (the relay is reached
//                     over TCP); the dialling peer dials as the QUIC client from its listener's
//                     socket while the other sends random datagrams from its own, which opens
//                     its NAT to the client's packets.
//   autonat           the js server tests a native peer on the public side (reachable) and one
//                     behind router B (not reachable: the dial back is dropped).
//
//   node --import ./polyfill.mjs holepunch.mjs <check> <halvo_relay_peer binary>
import assert from 'node:assert/strict'
import { eventProgram, runCheck } from '../event_program.mjs'

const [check, peerBinary] = process.argv.slice(2)
const env = process.env
const jsPeer = (args, ns) => eventProgram(process.execPath, ['--import', './polyfill.mjs', 'holepunch_node.mjs', ...args], ns)
const nativePeer = (args, ns) => eventProgram(peerBinary, args, ns)
const tcp6 = (address, port) => `/ip6/${address}/tcp/${port}`
const quic6 = (address, port) => `/ip6/${address}/udp/${port}/quic-v1`
const value = (line) => line.split(' ')[1]

async function withServer (run) {
  const server = jsPeer(['server', tcp6(env.NAT_SERVER_ADDR, 4001)], env.NAT_SERVER_NS)
  const started = [server]
  try {
    const address = value(await server.waitFor((l) => l.startsWith('SERVER '), 'server address'))
    await run(address, (p) => { started.push(p); return p })
  } finally {
    for (const p of started) p.child.kill()
  }
}

// The native peer's line that a direct connection to `peer` exists, and its outcome line.
async function punched (native, peer) {
  const line = await native.waitFor((l) => l.startsWith(`PUNCHED ${peer}`) || l.startsWith('PUNCH-FAILED '), 'hole-punch outcome', 40000)
  assert.equal(line, `PUNCHED ${peer}`, native.lines.join(' | '))
  return native.lines.find((l) => l.startsWith(`DIRECT ${peer} `))
}

// A native peer behind router B that listens on `address(NAT_B_ADDR, 4102)` and through the
// relay, once its reservation is accepted: the peer and its id.
async function reservedNative (relay, started, address) {
  const native = started(nativePeer(['punch-listen', relay, address(env.NAT_B_ADDR, 4102)], env.NAT_B_NS))
  const id = value(await native.waitFor((l) => l.startsWith('PEER '), 'native peer id'))
  await native.waitFor((l) => l === 'ACCEPTED 0', 'reservation')
  return [native, id]
}

// The native peer behind router B reserves a slot on the js relay and a js peer behind router A
// dials it through the circuit, both listening on `address(host, port)` (TCP or QUIC); the native
// peer starts the hole punch and the two end on a direct connection. The js side's dial comes
// from a port of its own choosing (for QUIC, its client socket's), so it reaches the native
// listener through router B, which let it in because the native side's dial (or, for QUIC, its
// random datagrams) went to its address.
async function jsDialsNative (address) {
  await withServer(async (relay, started) => {
    const [native, nativeId] = await reservedNative(relay, started, address)
    const js = started(jsPeer(['punch-dial', `${relay}/p2p-circuit/p2p/${nativeId}`,
      address(env.NAT_A_ADDR, 4101), address(env.NAT_A_PUBLIC, 4101)], env.NAT_A_NS))
    const jsId = value(await js.waitFor((l) => l.startsWith('PEER '), 'js peer id'))
    await js.waitFor((l) => l === `RELAYED ${nativeId}`, 'circuit to the native peer')
    const direct = await punched(native, jsId)
    const port = direct.match(/\/(?:tcp|udp)\/(\d+)/)?.[1]
    assert.equal(direct, `DIRECT ${jsId} listener ${address(env.NAT_A_PUBLIC, port)}`)
    const jsDirect = await js.waitFor((l) => l.startsWith(`DIRECT ${nativeId} `), 'js direct connection')
    assert.equal(jsDirect, `DIRECT ${nativeId} outbound ${address(env.NAT_B_PUBLIC, 4102)}/p2p/${nativeId}`)
  })
}

// Two native peers behind port-restricted NATs, listening on `address(host, port)` (TCP or
// QUIC), one dialling the other through the js relay; both must end on a direct connection
// between the two listen ports.
async function nativeToNative (address) {
  await withServer(async (relay, started) => {
    const [listener, listenerId] = await reservedNative(relay, started, address)
    const dialer = started(nativePeer(['punch-dial', `${relay}/p2p-circuit/p2p/${listenerId}`,
      address(env.NAT_A_ADDR, 4101)], env.NAT_A_NS))
    const dialerId = value(await dialer.waitFor((l) => l.startsWith('PEER '), 'dialer id'))
    // Port-restricted on both sides: only packets between the two listen ports get through, and
    // each side sees the other's router address with that listen port.
    const atListener = await punched(listener, dialerId)
    const atDialer = await punched(dialer, listenerId)
    assert.equal(atListener, `DIRECT ${dialerId} listener ${address(env.NAT_A_PUBLIC, 4101)}`)
    assert.equal(atDialer, `DIRECT ${listenerId} dialer ${address(env.NAT_B_PUBLIC, 4102)}`)
  })
}

const checks = {
  async js_dials_native () {
    await jsDialsNative(tcp6)
  },
  async js_dials_native_quic () {
    await jsDialsNative(quic6)
  },
  async native_to_native () {
    await nativeToNative(tcp6)
  },
  async native_to_native_quic () {
    await nativeToNative(quic6)
  },
  async autonat () {
    await withServer(async (server, started) => {
      const reachable = started(nativePeer(['autonat', server, tcp6(env.NAT_PUBLIC_ADDR, 4103)], env.NAT_PUBLIC_NS))
      const behindNat = started(nativePeer(['autonat', server, tcp6(env.NAT_B_ADDR, 4104)], env.NAT_B_NS))
      const ids = await Promise.all([reachable, behindNat].map(async (p) =>
        value(await p.waitFor((l) => l.startsWith('PEER '), 'peer id'))))
      const ok = await reachable.waitFor((l) => l.startsWith('AUTONAT '), 'public test', 40000)
      assert.equal(ok, `AUTONAT ${tcp6(env.NAT_PUBLIC_ADDR, 4103)}/p2p/${ids[0]} ok`)
      // Seen at router B's address and mapped to its listen port, which router B keeps shut.
      const failed = await behindNat.waitFor((l) => l.startsWith('AUTONAT '), 'NAT test', 40000)
      assert.ok(failed.startsWith(`AUTONAT ${tcp6(env.NAT_B_PUBLIC, 4104)}/p2p/${ids[1]} failed `), failed)
    })
  }
}

await runCheck(checks, check)
