// A local HTTPS server for the update-check tests: node update_manifest_server.mjs <key> <cert>.
// GET /m/<name> answers the file <name> of the key's folder with an ETag of its digest, or 304
// when If-None-Match names that ETag; a name ending in "-noetag" answers without one.
// GET /status/<code> answers that status. Each request's headers are written to
// last_request.json in the same folder. Listens on 127.0.0.1 and prints "listening <port>".
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

const [keyFile, certFile] = process.argv.slice(2);
const dir = path.dirname(keyFile);

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
  (req, res) => {
    fs.writeFileSync(path.join(dir, 'last_request.json'),
                     JSON.stringify({ url: req.url, method: req.method, headers: req.headers }));
    const status = /^\/status\/(\d+)$/.exec(req.url);
    if (status) {
      res.statusCode = Number(status[1]);
      res.end('{}');
      return;
    }
    const named = /^\/m\/([A-Za-z0-9_.-]+)$/.exec(req.url);
    if (!named || !fs.existsSync(path.join(dir, named[1]))) {
      res.statusCode = 404;
      res.end('not here');
      return;
    }
    const body = fs.readFileSync(path.join(dir, named[1]));
    const etag = '"' + crypto.createHash('sha256').update(body).digest('hex').slice(0, 16) + '"';
    if (!named[1].endsWith('-noetag')) {
      if (req.headers['if-none-match'] === etag) {
        res.statusCode = 304;
        res.setHeader('ETag', etag);
        res.end();
        return;
      }
      res.setHeader('ETag', etag);
    }
    res.setHeader('Content-Type', 'application/json');
    res.end(body);
  });

server.listen(0, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
