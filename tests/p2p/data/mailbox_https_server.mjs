// A helper node's HTTPS "/mailbox" endpoint and hostile hosts beside it, for the mailbox HTTPS
// tests:  node mailbox_https_server.mjs <key> <cert>
// "/mailbox" is the helper fixture's own endpoint over its own store (signatures checked with
// its own code); the other paths each misbehave one way: "/garbage" answers text that is not
// JSON, "/big" 1 MiB, "/slow" never, "/redirect" 302 and "/unavailable" 503. Prints
// "listening <port>" once it listens on 127.0.0.1.
import fs from 'node:fs'
import https from 'node:https'
import { mailboxHttpsAnswer } from '../../fixtures/helper_node/mailbox_https.mjs'
import { mailboxStore } from '../../fixtures/helper_node/mailbox_store.mjs'

const [keyFile, certFile] = process.argv.slice(2)
const store = mailboxStore()
const held = []
const quiet = () => {}

const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
  const chunks = []
  req.on('data', (c) => chunks.push(c))
  req.on('end', () => {
    res.setHeader('Content-Type', 'application/json')
    switch (req.url) {
      case '/mailbox': {
        const answer = mailboxHttpsAnswer(store, Buffer.concat(chunks).toString('utf8'), quiet)
        res.statusCode = answer.status
        res.end(answer.body)
        break
      }
      case '/garbage':
        res.end('<html>not a mailbox</html>')
        break
      case '/big': {
        const piece = Buffer.alloc(64 * 1024, 0x20)
        res.write('{"kind":"signals","items":[]}')
        for (let i = 0; i < 16; i++) res.write(piece)
        res.end()
        break
      }
      case '/slow':
        held.push(res) // never answered
        break
      case '/redirect':
        res.statusCode = 302
        res.setHeader('Location', '/mailbox')
        res.end('{}')
        break
      case '/unavailable':
        res.statusCode = 503
        res.end('{}')
        break
      default:
        res.statusCode = 404
        res.end('{}')
    }
  })
})
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`))
