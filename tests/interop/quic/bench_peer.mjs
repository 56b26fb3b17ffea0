// A js-libp2p peer over QUIC (@chainsafe/libp2p-quic) for the namespace stream benchmark
// (bench/libp2p/quic_netns/run_quic_netns_bench.sh); the same protocol and output as the
// native stream_netns_driver, so either side can face either.
//
//   node --import ./polyfill.mjs bench_peer.mjs sink <QUIC listen multiaddr>
//     reads every stream of the bench protocol to its end and closes its side; prints
//     "QUIC <addr with /p2p>" and runs until its stdin closes or SIGTERM.
//   node --import ./polyfill.mjs bench_peer.mjs source <multiaddr with /p2p> <bytes> <rounds>
//     in each round sends <bytes> in 64 KiB writes on one new stream of one connection, timed
//     from opening the stream to the sink's close; prints "ROUND <i> <MB/s>" and "MEDIAN <MB/s>".
//
// MB is 10^6 bytes. "ERROR <text>" and exit 1 on any failure.
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { readAll, sendAll } from '../stream_io.mjs'

const PROTOCOL = '/halvo-bench/sink/1'
const LIMITS = { maxInboundStreams: 64, maxOutboundStreams: 64 }
const [mode, ...args] = process.argv.slice(2)

const startNode = async (listen) => createLibp2p({
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen },
  transports: [quic()],
  connectionMonitor: { enabled: false }
})

async function sink ([listen]) {
  const node = await startNode([listen])
  await node.handle(PROTOCOL, async (stream) => {
    for await (const _ of stream) { /* discard */ }
    await stream.close()
  }, LIMITS)
  console.log(`QUIC ${node.getMultiaddrs().find((a) => a.toString().includes('/quic-v1'))}`)
  const stop = async () => { await node.stop(); process.exit(0) }
  process.on('SIGTERM', stop)
  process.stdin.on('end', stop).resume()
}

async function source ([target, bytesText, roundsText]) {
  const bytes = Number(bytesText)
  const rounds = Number(roundsText)
  if (!(bytes > 0) || !(rounds > 0)) throw new Error('bytes and rounds must be positive')
  const node = await startNode([])
  const addr = multiaddr(target)
  const data = new Uint8Array(bytes).fill(0x42)
  await node.dial(addr)
  const rates = []
  for (let round = 1; round <= rounds; round++) {
    const start = process.hrtime.bigint()
    const stream = await node.dialProtocol(addr, PROTOCOL, LIMITS)
    const reading = readAll(stream)
    await sendAll(stream, data)
    await stream.close()
    await reading
    const seconds = Number(process.hrtime.bigint() - start) / 1e9
    rates.push(bytes / 1e6 / seconds)
    console.log(`ROUND ${round} ${rates.at(-1).toFixed(1)}`)
  }
  rates.sort((a, b) => a - b)
  const mid = Math.floor(rates.length / 2)
  const median = rates.length % 2 ? rates[mid] : (rates[mid - 1] + rates[mid]) / 2
  console.log(`MEDIAN ${median.toFixed(1)}`)
  await node.stop()
  process.exit(0)
}

const modes = { sink, source }
if (!modes[mode]) {
  console.error('usage: bench_peer.mjs sink <listen addr> | source <addr> <bytes> <rounds>')
  process.exit(2)
}
try {
  await modes[mode](args)
} catch (e) {
  console.log(`ERROR ${e.message ?? e}`)
  process.exit(1)
}
