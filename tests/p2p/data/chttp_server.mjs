// The helper fixture's C-HTTP service and hostile nodes beside it, for the C-HTTP tests:
//   node chttp_server.mjs <key> <cert>     (the two are unused: C-HTTP is plain HTTP)
// Plain HTTP on 127.0.0.1; each node is a path prefix before the service's own paths, and all
// answer for the Ed25519 seed of 32 bytes 0x2a except "/wrongkey". "/ok" is the fixture's
// mailbox over its own store (signatures checked with its own code), "/echo" answers each
// document with itself, "/reject" refuses every document with the code "busy", "/noprobe"
// knows no "/probe"; the others take the handshake honestly and then misbehave on every frame:
// "/garbage" answers bytes that are no Noise message, "/big" 20000 bytes, "/slow" never and
// "/unavailable" 503. "/redirect" answers the handshake with a 302, "/short" with 17 bytes and
// "/forged" with a session id and 48 random bytes in place of Noise message 2.
// Prints "listening <port>".
import crypto from 'node:crypto'
import http from 'node:http'
import { cryptoHttpListener } from '../../fixtures/helper_node/crypto_http.mjs'
import { mailboxCryptoHttpHandler } from '../../fixtures/helper_node/mailbox_https.mjs'
import { mailboxStore } from '../../fixtures/helper_node/mailbox_store.mjs'

const seed = Buffer.alloc(32, 0x2a)
const quiet = () => {}
const echo = (body) => ({ answer: body })
const honest = (prefix, handle, nodeSeed = seed) =>
  cryptoHttpListener({ seed: nodeSeed, handle, log: quiet, prefix })
const held = []

const nodes = {
  '/ok': honest('/ok', mailboxCryptoHttpHandler(mailboxStore(), quiet)),
  '/echo': honest('/echo', echo),
  '/reject': honest('/reject', () => ({ error: 'busy' })),
  '/wrongkey': honest('/wrongkey', echo, Buffer.alloc(32, 0x2b))
}
for (const name of ['/noprobe', '/garbage', '/big', '/slow', '/unavailable', '/redirect', '/short', '/forged']) {
  nodes[name] = honest(name, echo)
}

function misbehave (name, path, res) {
  if (name === '/noprobe' && path.startsWith('/probe')) return res.writeHead(404).end()
  if (name === '/redirect' && path === '/h') return res.writeHead(302, { location: '/ok/h' }).end()
  if (name === '/short' && path === '/h') return res.writeHead(200).end(Buffer.alloc(17, 1))
  if (name === '/forged' && path === '/h') {
    return res.writeHead(200).end(Buffer.concat([Buffer.from([1]), crypto.randomBytes(16 + 48)]))
  }
  if (!path.startsWith('/m/')) return false
  switch (name) {
    case '/garbage': return res.writeHead(200).end('<html>no noise here</html>')
    case '/big': return res.writeHead(200).end(Buffer.alloc(20000, 0x41))
    case '/slow': return held.push(res)
    case '/unavailable': return res.writeHead(503).end()
  }
  return false
}

const server = http.createServer((req, res) => {
  const name = '/' + req.url.split('/')[1]
  const node = nodes[name]
  if (node == null) return res.writeHead(404).end()
  const path = req.url.slice(name.length)
  if (misbehave(name, path, res) === false) node(req, res)
  else req.resume()
})
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`))
