// A local HTTPS server for the HTTPS client tests: node https_test_server.mjs <key> <cert>.
// Listens on 127.0.0.1 on a free port and prints "listening <port>" once ready.
import https from 'node:https';
import fs from 'node:fs';

const [keyFile, certFile] = process.argv.slice(2);
const held = [];

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      switch (req.url) {
        case '/echo':
          res.setHeader('Content-Type', 'application/json');
          res.end(JSON.stringify({
            method: req.method,
            length: body.length,
            body: body.toString('utf8'),
            contentType: req.headers['content-type'] ?? null,
            headers: Object.keys(req.headers).sort(),
          }));
          break;
        case '/big': {
          // 2 MiB in chunks with no Content-Length, so only the reader's cap can stop it.
          res.setHeader('Content-Type', 'application/json');
          const piece = Buffer.alloc(64 * 1024, 0x61);
          for (let i = 0; i < 32; i++) res.write(piece);
          res.end();
          break;
        }
        case '/big-declared':
          res.setHeader('Content-Length', String(2 * 1024 * 1024));
          res.end(Buffer.alloc(2 * 1024 * 1024, 0x62));
          break;
        case '/redirect':
          res.statusCode = 302;
          res.setHeader('Location', '/echo');
          res.end('{}');
          break;
        case '/missing':
          res.statusCode = 404;
          res.end('not here');
          break;
        case '/odd-date':
          res.sendDate = false;
          res.setHeader('Date', 'Sun, 27 Dec 2026 12:00:00 GMT\u00e9');
          res.end('{}');
          break;
        case '/slow':
          held.push(res);  // never answered
          break;
        default:
          res.statusCode = 500;
          res.end();
      }
    });
  });

server.listen(0, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
