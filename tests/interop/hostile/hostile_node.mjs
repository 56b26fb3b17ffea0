// A live node under one hostile peer, beside a well-behaved js-libp2p peer.
//
//   node --import ../polyfill.mjs hostile_node.mjs ATTACK HOSTILE_TARGET HOSTILE_PEER
//
// Starts a real node (hostile_target over a fresh profile), connects a js-libp2p peer and reads
// the node's resting memory, descriptors and CPU from /proc. Then runs `hostile_peer ATTACK`
// against the node's loopback address and, while the attack holds, checks that the js peer's
// pings and requests are still answered and that a fresh connection of it still gets through;
// the node's peak RSS and descriptors are sampled throughout. After the attacker has gone it
// waits for the descriptors to return, then checks the same again, with the node's CPU over a
// quiet spell. Prints PASS or FAIL lines and the figures; exits 0 when all passed.
//
// The bounds are structural and generous, never times: the node stays up; peak RSS at most
// 64 MiB over resting (one attacker); the heap in use after the attack within 10 % of resting
// RSS, and RSS within the larger of 10 % and 8 MiB (with a note past 10 %), all read after the
// allocator has handed its free pages back and the resting ones after the node's start-up rounds;
// descriptors back to their resting count; the node below a quarter of a core while an attacker
// only holds what it opened, and once nobody attacks; every check of the js peer answered during
// and after.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { readFileSync, readdirSync, mkdtempSync, rmSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'

const [attack, targetPath, hostilePath] = process.argv.slice(2)
const SANITIZED = process.env.HALVO_SANITIZED === '1'
const MiB = 1024 * 1024
const DIRECT = '/halvo/direct-message/1.0.0'
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim())
// The attacks that, once set up, only hold what they opened (the others keep sending).
const HOLDING = new Set(['unknown-stream', 'unfinished-requests', 'ping-streams', 'silent-sockets', 'connections',
  'peer-held-streams', 'peer-unfinished-requests'])
// The attacks that keep every pending slot they can taken, re-opening each socket the node
// closes, while the js peer makes fresh connections one after another (ended by SIGTERM).
const CHURNING = new Set(['silent-groups', 'silent-own-address'])
// The attacks after which RSS must also return to resting without a trim asked for by the test:
// the node hands back what a burst freed by itself.
const UNTRIMMED = new Set(['unread-streams', 'connections', 'unfinished-requests', 'window-growth'])
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
// The node's first timer rounds start work that stays: the first mailbox drain tick (5 s after
// start, later on a loaded machine) starts the helper HTTPS workers, two threads and the HTTPS
// client with its TLS context, even when no helper answers, and the store pool takes the
// connections its rounds use. The resting reading waits for those threads (at most 20 s) and a
// second more, so that the after-reading compares like with like instead of counting the
// node's own start-up against the attacker.
function startUpDone (pid) {
  return readdirSync(`/proc/${pid}/task`).some((t) => {
    try {
      return readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').startsWith('halvo-mbhttps')
    } catch {
      return false  // the thread has ended
    }
  })
}

let failures = 0
function check (ok, what) {
  console.log(`${ok ? 'PASS' : 'FAIL'}: ${what}`)
  if (!ok) failures++
}

// ---- the node and what /proc says about it ----

// Where the node's resident pages are, from /proc/PID/smaps: summed over file mappings, thread
// stacks and the main heap, and per anonymous mapping of 1 MiB or more resident (thread arenas,
// mapped blocks), so that a reading past a bound tells free arena pages from anything else.
function residentMap (pid) {
  const kinds = { file: 0, heap: 0, stack: 0, 'small anon': 0 }
  const large = []
  let current = null
  const flush = () => {
    if (!current) return
    if (current.kind === 'anon' && current.rss >= MiB) large.push(current)
    else kinds[current.kind === 'anon' ? 'small anon' : current.kind] += current.rss
  }
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/.exec(line)
    if (head) {
      flush()
      const name = head[3].trim()
      const kind = name === '' ? 'anon' : name === '[heap]' ? 'heap' : name.startsWith('[stack') ? 'stack' : 'file'
      current = { kind, size: parseInt(head[2], 16) - parseInt(head[1], 16), rss: 0 }
      continue
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line)
    if (rss && current) current.rss = Number(rss[1]) * 1024
  }
  flush()
  const fmt = (b) => `${(b / MiB).toFixed(1)} MiB`
  return Object.entries(kinds).map(([k, v]) => `${k} ${fmt(v)}`).join(', ') +
    large.map((m) => `; anon of ${fmt(m.size)}: ${fmt(m.rss)}`).join('')
}

function sample (pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024
  const fds = readdirSync(`/proc/${pid}/fd`).length
  // utime and stime are fields 14 and 15; the command name (field 2) may hold spaces.
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  const ticks = Number(fields[11]) + Number(fields[12])
  return { rss, fds, ticks }
}

function startDriver (profile) {
  const child = spawn(targetPath, ['--profile', profile], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, HALVO_LOG: process.env.HALVO_LOG ?? 'error' }
  })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line)
    for (const w of [...waiters]) w()
  })
  const waitLine = (re, ms) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`node: no line ${re}; saw ${lines.join(' | ')}`)), ms)
    const test = () => {
      const found = lines.find((l) => re.test(l))
      if (found) { clearTimeout(timer); waiters.splice(waiters.indexOf(test), 1); resolve(found) }
    }
    waiters.push(test)
    test()
  })
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })))
  return { child, lines, waitLine, exited, send: (line) => child.stdin.write(line + '\n') }
}

// ---- the well-behaved peer ----

async function readAll (stream) {
  let size = 0
  for await (const chunk of stream) size += chunk.byteLength ?? chunk.length
  return size
}

function withLimit (promise, ms, what) {
  let timer
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms) })
  ])
}

// A ping, a request on the direct-message protocol (a malformed one, which the node answers
// with its refusal) and, with `fresh`, a new connection first. Resolves to a list of failures.
async function serveChecks (js, target, fresh) {
  const failed = []
  const attempt = async (what, fn) => {
    try { await withLimit(fn(), 15000, what) } catch (e) { failed.push(`${what}: ${e.message}`) }
  }
  if (fresh) {
    await attempt('hang up', () => js.hangUp(target))
    await attempt('fresh connection', () => js.dial(target))
  }
  for (let i = 0; i < 3; i++) await attempt(`ping ${i + 1}`, () => js.services.ping.ping(target))
  await attempt('direct-message request', async () => {
    const stream = await js.dialProtocol(target, DIRECT)
    const reading = readAll(stream)
    reading.catch(() => {})
    stream.send(new Uint8Array([0x83, 0x01, 0x02, 0x03]))
    await stream.close()
    const size = await reading
    if (size === 0) throw new Error('empty answer')
  })
  return failed
}

// Fresh connections one after another while the attack goes on, each from a hung-up state and
// given `ms`: how many of `tries` got through. Stops early once too many failed for `needed`,
// and counts a try as failed when the attacker has already stopped (`attacking` says).
async function connectTries (js, target, tries, needed, ms, attacking) {
  const failed = []
  let ok = 0
  for (let i = 0; i < tries && failed.length <= tries - needed; i++) {
    try {
      await withLimit(js.hangUp(target), ms, 'hang up')
      await withLimit(js.dial(target), ms, `connection ${i + 1}`)
      if (!attacking()) throw new Error(`connection ${i + 1}: the attacker had stopped`)
      ok++
    } catch (e) {
      failed.push(e.message)
    }
  }
  return { ok, failed }
}

// ---- the run ----

const work = mkdtempSync(join(tmpdir(), 'halvo-hostile-'))
const node = startDriver(join(work, 'node'))
let js
let exitCode = 1
try {
  await node.waitLine(/^ready$/, 20000)
  const listen = node.lines.find((l) => /^listen \/ip4\/127\.0\.0\.1\/tcp\//.test(l))
  if (!listen) throw new Error(`the node offers no loopback address: ${node.lines.join(' | ')}`)
  const targetText = listen.slice('listen '.length)
  const target = multiaddr(targetText)
  const pid = node.child.pid

  js = await createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false },
    // Each of the js peer's checks has 15 s (serveChecks); js's own dial limits (6 s per
    // address) would end a fresh connection first. Under the sanitizer, where the node runs
    // several times slower and a flood takes most of its thread, a handshake during the attack
    // can take longer than that, so there the check's limit is the one that counts.
    ...(SANITIZED ? { connectionManager: { dialTimeout: 15000, addressDialTimeout: 15000 } } : {}),
    services: { identify: identify(), ping: ping() }
  })
  await js.dial(target)
  const warmUp = await serveChecks(js, target, false)
  check(warmUp.length === 0, `the js peer is served before the attack ${warmUp.join('; ')}`)
  for (let i = 0; i < 200 && !startUpDone(pid); i++) await sleep(100)
  check(startUpDone(pid), 'the node has run its start-up rounds')
  await sleep(1000)
  // RSS is read right after the allocator has handed its free pages back, here and after the
  // attack, so that the two readings compare what the node holds.
  // What the allocator holds is printed beside it, per arena, to tell live memory from free
  // memory that stays resident.
  const trimmed = async (label) => {
    const seen = node.lines.length
    node.send('trim')
    await node.waitLine(/^trimmed$/, 5000)
    const s = sample(pid)
    s.map = residentMap(pid)
    node.send('heap')
    await node.waitLine(/^heap-done$/, 5000)
    for (const l of node.lines.slice(seen)) {
      if (/^(heap|arena) /.test(l)) console.log(`${label} ${l}`)
      // Blocks in use in the arenas, and those mapped on their own.
      const live = /^heap in-use (\d+) free \d+ mmapped (\d+) /.exec(l)
      if (live) s.heapInUse = Number(live[1]) + Number(live[2])
    }
    node.lines.splice(seen)
    return s
  }
  // What the node holds resting as it runs, before any trim asked for here.
  const restingUntrimmed = sample(pid)
  const resting = await trimmed('resting')

  // The attack, with the node sampled every 100 ms while it runs.
  // The churning attacks hold until the js peer's tries are done (ended by SIGTERM).
  const seconds = CHURNING.has(attack) ? '40' : '8'
  const hostile = spawn(hostilePath, [attack, targetText, '--seconds', seconds], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, HALVO_LOG: 'error' }
  })
  const results = {}
  let holdingSeen
  const holding = new Promise((resolve) => { holdingSeen = resolve })
  createInterface({ input: hostile.stdout }).on('line', (line) => {
    console.log(`[hostile] ${line}`)
    if (line.startsWith('holding')) holdingSeen()
    const r = /^result (\S+) (-?\d+)$/.exec(line)
    if (r) results[r[1]] = Number(r[2])
  })
  let hostileRunning = true
  const hostileExit = new Promise((resolve) => hostile.on('exit', (code) => { hostileRunning = false; resolve(code) }))
  let peak = resting
  const sampler = setInterval(() => {
    try {
      const s = sample(pid)
      peak = { rss: Math.max(peak.rss, s.rss), fds: Math.max(peak.fds, s.fds) }
    } catch {}
  }, 100)
  const heldFirst = await Promise.race([holding.then(() => true), hostileExit.then(() => false)])
  let during = ['the attack never reached its holding state']
  let holdCpu = 0
  if (heldFirst) {
    // The node's CPU over 1.5 s of the attack with nothing else asked of it, then the checks.
    const before = sample(pid)
    const t0 = Date.now()
    await sleep(1500)
    const after = sample(pid)
    holdCpu = (after.ticks - before.ticks) / CLK_TCK / ((Date.now() - t0) / 1000)
    if (CHURNING.has(attack)) {
      // Every pending slot is taken and re-taken at once; each try is a new handshake that has
      // to get one. 3 s per try is many times what one takes on loopback.
      const tries = await connectTries(js, target, 14, 12, SANITIZED ? 15000 : 3000, () => hostileRunning)
      check(tries.ok >= 12, `the js peer connects in at least 12 of 14 tries during the attack (${tries.ok}) ${tries.failed.join('; ')}`)
      during = tries.ok >= 12 ? await serveChecks(js, target, false) : ['too few connections']
      hostile.kill('SIGTERM')
    } else {
      during = await serveChecks(js, target, true)
    }
  }
  const hostileCode = await hostileExit
  clearInterval(sampler)
  check(hostileCode === 0, `the attacker ran (exit code ${hostileCode})`)
  check(node.child.exitCode === null && node.child.signalCode === null, 'the node stays up')
  check(during.length === 0, `the js peer is served during the attack ${during.join('; ')}`)

  // After the attacker: descriptors back to their count and the node done with what the
  // attack left queued (waiting for both, at most 20 s), then its CPU over a quiet spell of 2 s.
  let settled = sample(pid)
  for (let i = 0; i < 40; i++) {
    await sleep(500)
    const now = sample(pid)
    const busy = (now.ticks - settled.ticks) / CLK_TCK / 0.5
    settled = now
    if (settled.fds <= resting.fds && busy < 0.1) break
  }
  const quietStart = sample(pid)
  const q0 = Date.now()
  await sleep(2000)
  const quietEnd = sample(pid)
  const quietCpu = (quietEnd.ticks - quietStart.ticks) / CLK_TCK / ((Date.now() - q0) / 1000)
  // Every attack ends within 10 % of resting RSS on a quiet machine, but some with a margin of a
  // few hundred KiB only: pages of freed memory stay resident in the arenas of the threads the
  // attack kept busy, where live blocks share them and trimming cannot hand them back, and a
  // loaded machine spreads the work over more of them. So the RSS check keeps a slack of 8 MiB,
  // and a run past 10 % says so. What the node itself still holds is read from the allocator's
  // count of bytes in use, which those free pages do not blur: it has to return within 10 % of
  // resting RSS too. The garbage attack leaves the most there (about 1 MiB: the last route of
  // each of its thousand peers, kept up to 4096). A reading past either bound is taken again
  // twice, a second apart, for the buffers of the last connections that are still being let go
  // (not under the sanitizer, which checks neither).
  // RSS as the node left it, before the trims below: the node has to give back a burst's memory
  // by itself.
  // The node's own trim runs on its blocking pool a little after the frees; on a loaded
  // machine that can come after the first reading, so the reading is taken again (every 0.5 s,
  // at most 5 s) until it is back within its slack.
  const untrimmedSlack = Math.max(0.1 * restingUntrimmed.rss, 8 * MiB)
  let untrimmed = sample(pid)
  for (let again = 0; again < 10 && UNTRIMMED.has(attack) && untrimmed.rss - restingUntrimmed.rss > untrimmedSlack; again++) {
    await sleep(500)
    untrimmed = sample(pid)
  }
  const slack = Math.max(0.1 * resting.rss, 8 * MiB)
  const liveSlack = 0.1 * resting.rss
  const returned = (s) => s.rss - resting.rss <= slack && s.heapInUse - resting.heapInUse <= liveSlack
  let afterTrim = await trimmed('after')
  for (let again = 0; again < 2 && !SANITIZED && !returned(afterTrim); again++) {
    await sleep(1000)
    afterTrim = await trimmed('after')
  }
  const afterChecks = await serveChecks(js, target, true)
  // The js peer's own connections of those checks close a little after them (later on a loaded
  // machine or under the sanitizer): the reading is taken again every 0.5 s, at most 10 s.
  let last = sample(pid)
  for (let again = 0; again < 20 && last.fds > resting.fds + 1; again++) {
    await sleep(500)
    last = sample(pid)
  }

  const fmt = (b) => `${(b / MiB).toFixed(1)} MiB`
  console.log(`figures ${attack}: resting ${fmt(resting.rss)} ${resting.fds} fds; peak ${fmt(peak.rss)} ` +
    `(+${fmt(peak.rss - resting.rss)}) ${peak.fds} fds; after ${fmt(afterTrim.rss)} ${settled.fds} fds; ` +
    `cpu while held ${holdCpu.toFixed(2)} core, after ${quietCpu.toFixed(2)} core; ` +
    `attacker ${JSON.stringify(results)}`)
  // For the memory benchmark (bench/p2p/run_memory_attack_bench.sh): bytes, untrimmed.
  console.log(`memory ${attack} resting ${restingUntrimmed.rss} peak ${peak.rss} end ${untrimmed.rss} ` +
    `end-trimmed ${afterTrim.rss}`)
  // Under the address sanitizer the figures are the sanitizer's: shadow memory, a quarantine
  // that holds freed blocks, and a node (and attacker) several times slower. There the memory,
  // CPU and throughput bounds are printed, not checked; liveness, descriptors and the js peer's
  // service still are.
  const bound = SANITIZED ? (ok, what) => { if (!ok) console.log(`NOTE (sanitizer build): ${what}`) } : check
  bound(peak.rss - resting.rss <= 64 * MiB, `peak RSS at most 64 MiB over resting (+${fmt(peak.rss - resting.rss)})`)
  bound(afterTrim.rss - resting.rss <= slack, `RSS returns within ${fmt(slack)} of resting (${fmt(afterTrim.rss)} against ${fmt(resting.rss)})`)
  if (afterTrim.rss - resting.rss > slack) {
    console.log(`resident resting: ${resting.map}`)
    console.log(`resident after: ${afterTrim.map}`)
  }
  if (afterTrim.rss - resting.rss > 0.1 * resting.rss) {
    console.log(`NOTE: RSS ends more than 10 % over resting (+${fmt(afterTrim.rss - resting.rss)})`)
  }
  // The same slack as above, on readings without a trim asked for here; a run past 10 % says so.
  if (UNTRIMMED.has(attack)) {
    bound(untrimmed.rss - restingUntrimmed.rss <= untrimmedSlack,
      `RSS returns within ${fmt(untrimmedSlack)} of resting without a trim (${fmt(untrimmed.rss)} against ${fmt(restingUntrimmed.rss)})`)
    if (untrimmed.rss - restingUntrimmed.rss > 0.1 * restingUntrimmed.rss) {
      console.log(`NOTE: RSS without a trim ends more than 10 % over resting (+${fmt(untrimmed.rss - restingUntrimmed.rss)})`)
    }
  }
  const liveGrowth = afterTrim.heapInUse - resting.heapInUse
  bound(liveGrowth <= liveSlack, `the heap in use returns within ${fmt(liveSlack)} of resting (+${fmt(liveGrowth)})`)
  check(settled.fds <= resting.fds, `descriptors return to their count (${settled.fds} against ${resting.fds})`)
  bound(quietCpu < 0.25, `the node is quiet once the attacker has gone (${quietCpu.toFixed(2)} core)`)
  if (HOLDING.has(attack)) bound(holdCpu < 0.25, `the node is quiet while the attacker only holds (${holdCpu.toFixed(2)} core)`)
  check(afterChecks.length === 0, `the js peer is served after the attack ${afterChecks.join('; ')}`)
  check(last.fds <= resting.fds + 1, `descriptors stay at their count (${last.fds})`)

  if (attack === 'malformed-requests') {
    bound(results.sent_direct_message === 10000, `10000 malformed direct-message requests sent (${results.sent_direct_message})`)
    bound(results.ended === results.sent, `every request got an answer or a reset (${results.ended} of ${results.sent})`)
  }
  if (attack === 'window-growth') {
    const requests = (results.requests_answered ?? 0) + (results.requests_reset ?? 0)
    check(requests >= 64, `every stream of the attacker sent at least one request (${requests})`)
  }
  if (attack === 'silent-sockets' || CHURNING.has(attack)) check((results.sockets ?? 0) >= 300, `300 silent sockets held (${results.sockets})`)
  // Every inbound slot the js peer's own connection leaves: the node takes 512.
  if (attack === 'connections') {
    const held = (results.connections ?? 0) - (results.closed_by_node ?? 0)
    check(held >= 511, `the attacker held every inbound slot left (${held})`)
  }
  exitCode = failures === 0 ? 0 : 1
} catch (e) {
  console.log(`FAIL: ${e.stack ?? e}`)
  exitCode = 1
} finally {
  if (js) await js.stop().catch(() => {})
  node.send('quit')
  const ended = await Promise.race([node.exited, sleep(10000).then(() => null)])
  if (!ended) node.child.kill('SIGKILL')
  rmSync(work, { recursive: true, force: true })
}
console.log(`${failures} check(s) failed`)
process.exit(exitCode)
