// A hostile mailbox host for the namespace checks: HTTPS on HOST:443 with the given key and
// certificate, answering every "/mailbox" request the way the current mode says:
//   garbage  200 with a body that is not JSON
//   big      200 with 9 MiB (more than any mailbox answer may hold)
//   slow     never (the connection is held open)
// A line "mode <name>" on stdin switches the mode; "stop" or the end of stdin ends it. Prints
// "HOSTILE LISTENING" once listening and "HOSTILE <mode> /mailbox" for each request.
//   node hostile_mailbox_host.mjs HOST KEY CERT
import fs from 'node:fs'
import https from 'node:https'
import { createInterface } from 'node:readline'

const [host, keyFile, certFile] = process.argv.slice(2)
let mode = 'garbage'
const held = []
const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
  req.resume()
  req.on('end', () => {
    console.log(`HOSTILE ${mode} ${req.url}`)
    if (mode === 'slow') return held.push(res)
    res.setHeader('Content-Type', 'application/json')
    if (mode === 'garbage') return res.end('<html>a captive portal</html>')
    const piece = Buffer.alloc(1024 * 1024, 0x20)
    res.write('{"kind":"signals","items":[')
    let left = 9
    const more = () => {
      while (left > 0) {
        left -= 1
        if (!res.write(piece)) return res.once('drain', more)
      }
      res.end(']}')
    }
    res.on('error', () => {})
    more()
  })
})
server.listen(443, host, () => console.log('HOSTILE LISTENING'))
const input = createInterface({ input: process.stdin })
input.on('line', (line) => {
  const [word, value] = line.trim().split(/\s+/)
  if (word === 'mode') mode = value
  if (word === 'stop') process.exit(0)
})
input.on('close', () => process.exit(0))
