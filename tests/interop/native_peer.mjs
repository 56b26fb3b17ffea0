// What the js interop checks over TCP (interop.mjs) and over QUIC (quic/quic.mjs) share: the
// native peer as a child program whose stdout lines are JSON events, the echo protocol the js
// nodes serve, and the payloads the checks send. Only Node's own modules and stream_io.mjs, so
// that every interop project can import it.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createHash } from 'node:crypto'
import { drained, readAll, sendAll } from './stream_io.mjs'

export const ECHO = '/halvo-test/echo/1.0.0'
export const STREAM_LIMITS = { maxInboundStreams: 256, maxOutboundStreams: 256 }

// The native peer program with `args`, its stdout read as JSON events; `waitFor` rejects after
// `waitMs` (by default) with the events seen so far.
export function startNativePeer (peerBinary, args, waitMs = 15000) {
  const child = spawn(peerBinary, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  const events = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    events.push(JSON.parse(line))
    for (const w of [...waiters]) w()
  })
  const waitFor = (predicate, what, ms = waitMs) => new Promise((resolve, reject) => {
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

// Serves ECHO on a js node: every stream gets its own bytes back, then its end.
export async function handleEcho (node) {
  await node.handle(ECHO, async (stream) => {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await drained(stream)
    }
    await stream.close()
  }, STREAM_LIMITS)
}

// Opens an echo stream, sends `data` while reading, closes the writing side, returns the echo.
export async function echo (node, target, data) {
  const stream = await node.dialProtocol(target, ECHO, STREAM_LIMITS)
  const reading = readAll(stream)
  await sendAll(stream, data)
  await stream.close()
  return reading
}

export function pattern (size, seed) {
  const out = new Uint8Array(size)
  for (let i = 0; i < size; i++) out[i] = (i * 31 + seed) & 0xff
  return out
}

export const digest = (bytes) => createHash('sha256').update(bytes).digest('hex')
