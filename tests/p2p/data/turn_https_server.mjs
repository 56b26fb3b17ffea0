// A local HTTPS TURN helper for the TURN credential tests: node turn_https_server.mjs <key> <cert>.
// "/turn/credentials" checks the signed request with Node's own crypto (Ed25519 over the SHA-256
// of "halvo-turn-credentials/1", a zero byte, the public-key text, a zero byte and the 64-bit
// big-endian time) and grants credentials only to a valid one; the other paths answer fixed
// refusals, a 403 and a body that is not JSON. Prints "listening <port>" once ready.
import https from 'node:https';
import fs from 'node:fs';
import { createHash, createPublicKey, verify } from 'node:crypto';

const [keyFile, certFile] = process.argv.slice(2);
const spkiPrefix = Buffer.from('302a300506032b6570032100', 'hex');

function validRequest(text) {
  let req;
  try { req = JSON.parse(text); } catch { return false; }
  if (typeof req.public_key !== 'string' || !Number.isInteger(req.timestamp_unix_seconds) ||
      typeof req.signature !== 'string') return false;
  const time = Buffer.alloc(8);
  time.writeBigUInt64BE(BigInt(req.timestamp_unix_seconds));
  const digest = createHash('sha256').update(Buffer.concat([
    Buffer.from('halvo-turn-credentials/1'), Buffer.from([0]), Buffer.from(req.public_key, 'utf8'),
    Buffer.from([0]), time])).digest();
  const key = Buffer.from(req.public_key, 'base64');
  const signature = Buffer.from(req.signature, 'base64');
  if (key.length !== 32 || signature.length !== 64) return false;
  const publicKey = createPublicKey({ key: Buffer.concat([spkiPrefix, key]), format: 'der', type: 'spki' });
  return verify(null, digest, publicKey, signature);
}

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      res.setHeader('Content-Type', 'application/json');
      switch (req.url) {
        case '/turn/credentials':
          res.end(JSON.stringify(validRequest(body)
            ? { accepted: true, urls: ['turn:192.0.2.30:3478?transport=udp'], username: 'u-1',
                credential: 'c-1', ttl_seconds: 3600 }
            : { accepted: false, reason: 'bad_signature', urls: [], ttl_seconds: 0 }));
          break;
        case '/turn/refuse-bare':
          res.end('{"accepted":false,"urls":[],"ttl_seconds":0}');
          break;
        case '/turn/forbidden':
          res.statusCode = 403;
          res.end('{}');
          break;
        case '/turn/garbage':
          res.end('not json');
          break;
        default:
          res.statusCode = 404;
          res.end();
      }
    });
  });

server.listen(0, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
