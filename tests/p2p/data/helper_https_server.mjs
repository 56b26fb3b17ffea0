// A helper node's HTTPS endpoint for the signed "/presence" and "/route-query" requests:
//   node helper_https_server.mjs <key> <cert>
// The helper fixture's own presence service (tests/fixtures/helper_node/presence_https.mjs):
// it checks each request's signature with its own code, answers 401 when it does not verify,
// keeps the announcements that a peer makes for itself and hands them to route queries.
// Prints "listening <port>" once it listens on 127.0.0.1.
import fs from 'node:fs'
import { presenceStore, serveHelperHttps } from '../../fixtures/helper_node/presence_https.mjs'

const [keyFile, certFile] = process.argv.slice(2)
serveHelperHttps({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  host: '127.0.0.1',
  port: 0,
  store: presenceStore(),
  ready: (port) => console.log(`listening ${port}`)
})
