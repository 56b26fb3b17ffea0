// A helper node's HTTPS endpoint for the signed "/presence" and "/route-query" requests:
//   node helper_https_server.mjs <key> <cert>
// It checks each request's signature with its own code (SHA-256 digest of domain, key text,
// big-endian timestamp and the exact inner JSON text; Ed25519 by Node's crypto), answers 401
// when it does not verify, and prints one line "verified <path> <inner JSON>" per good request.
import https from 'node:https';
import fs from 'node:fs';
import crypto from 'node:crypto';

const [keyFile, certFile] = process.argv.slice(2);
const domains = { '/presence': 'halvo-presence-http/1', '/route-query': 'halvo-route-query-http/1' };
const spkiPrefix = Buffer.from('302a300506032b6570032100', 'hex');
const keyPrefix = Buffer.from('08011220', 'hex');

function verify(path, text) {
  const body = JSON.parse(text);
  const keys = Object.keys(body);
  if (keys.join(',') !== 'public_key,timestamp_unix_seconds,signature,request') return null;
  // The inner request as the bytes that were signed: the text between '"request":' and the
  // closing brace of the wrapper.
  const marker = ',"request":';
  const inner = text.slice(text.indexOf(marker) + marker.length, text.length - 1);
  const protobufKey = Buffer.from(body.public_key, 'base64');
  if (protobufKey.length !== 36 || !protobufKey.subarray(0, 4).equals(keyPrefix)) return null;
  const ts = Buffer.alloc(8);
  ts.writeBigUInt64BE(BigInt(body.timestamp_unix_seconds));
  const zero = Buffer.from([0]);
  const digest = crypto.createHash('sha256').update(Buffer.concat([
    Buffer.from(domains[path], 'ascii'), zero, Buffer.from(body.public_key, 'ascii'), zero, ts,
    zero, Buffer.from(inner, 'utf8')])).digest();
  const key = crypto.createPublicKey({
    key: Buffer.concat([spkiPrefix, protobufKey.subarray(4)]), format: 'der', type: 'spki' });
  const ok = crypto.verify(null, digest, key, Buffer.from(body.signature, 'base64'));
  return ok ? inner : null;
}

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let inner = null;
      try {
        if (req.method === 'POST' && domains[req.url]) inner = verify(req.url, text);
      } catch {
        inner = null;
      }
      if (inner === null) {
        res.statusCode = 401;
        res.end('{"error":"bad signature"}');
        return;
      }
      console.log(`verified ${req.url} ${inner}`);
      res.setHeader('Content-Type', 'application/json');
      const request = JSON.parse(inner);
      if (req.url === '/presence') {
        res.end(JSON.stringify({ status: 'ack' }));
        return;
      }
      res.end(JSON.stringify({
        protocol_version: '/halvo/route-query/1.0.0', request_id: request.request_id,
        target_peer_id: request.target_peer_id, status: 'not_found', reason: 'no_fresh_route',
        fallback_routes: [], created_at: new Date().toISOString() }));
    });
  });

server.listen(0, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
