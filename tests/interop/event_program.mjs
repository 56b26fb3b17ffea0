// For the interop checks that drive several peers: a child program that prints one event per
// line (its lines are collected and can be waited for), and the runner of a driver's checks.
// Only Node's own modules, so that every interop project can import it.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

// Runs a program that prints one event per line and collects the lines; in the network
// namespace `ns` when given. Its stdin is a pipe that `send` writes to.
export function eventProgram (command, args, ns) {
  const [file, argv] = ns ? ['ip', ['netns', 'exec', ns, command, ...args]] : [command, args]
  const child = spawn(file, argv, { stdio: ['pipe', 'pipe', 'inherit'] })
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
    send (line) { child.stdin.write(`${line}\n`) },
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

// Runs `checks[name]` and exits: 0 when it passes, 1 when it throws (printed), 2 when there is
// no such check.
export async function runCheck (checks, name) {
  if (!checks[name]) {
    console.error(`unknown check ${name}`)
    process.exit(2)
  }
  try {
    await checks[name]()
    process.exit(0)
  } catch (err) {
    console.error(err)
    process.exit(1)
  }
}
