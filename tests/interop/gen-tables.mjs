// Writes the expected multiaddr and peer-id texts that the native unit tests check against.
// Run once with `node gen-tables.mjs <output dir>`; its output is committed as test data.
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString, peerIdFromPrivateKey } from '@libp2p/peer-id'
import { generateKeyPairFromSeed, privateKeyToProtobuf, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { writeFileSync } from 'node:fs'

const out = process.argv[2] ?? '.'
const hex = (u8) => Buffer.from(u8).toString('hex')

const addrs = [
  '/ip4/127.0.0.1/tcp/4001',
  '/ip4/0.0.0.0/tcp/0',
  '/ip4/255.255.255.255/udp/65535',
  '/ip4/1.2.3.4/udp/4001/quic',
  '/ip4/1.2.3.4/udp/4001/quic-v1',
  '/ip6/::1/tcp/4001',
  '/ip6/::/tcp/0',
  '/ip6/2001:db8::1/tcp/443/wss',
  '/ip6/2001:0db8:0000:0000:0000:0000:0000:0001/tcp/1',
  '/ip6/2001:db8:0:0:1:0:0:1/tcp/1',
  '/ip6/fe80::1:2:3:4/udp/1/quic-v1',
  '/ip6/::ffff:192.0.2.1/tcp/5',
  '/ip6/2001:DB8::AB/tcp/5',
  '/dns/example.com/tcp/443/wss',
  '/dns4/example.com/tcp/80/ws',
  '/dns6/example.com/tcp/80',
  '/dnsaddr/bootstrap.libp2p.io',
  '/dns4/example.com/tcp/443/tls/sni/example.com/ws',
  '/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA',
  '/ip4/1.2.3.4/tcp/4001/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN',
  '/ip4/1.2.3.4/tcp/4001/ipfs/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN',
  '/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit/p2p/12D3KooWGzh5s7ZXsiB6SK4Lh3TjnMEWL4jTxQ9sxsWL4y6u2kCE',
  '/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA',
  '/p2p-circuit',
  '/memory/1234',
  '/memory/18446744073709551615',
  '/ip4/1.2.3.4/tcp/80/ws/',
  '/ip4/1.2.3.4',
  '/ip4/1.2.3',
  '/ip4/1.2.3.256/tcp/1',
  '/ip4/01.2.3.4/tcp/1',
  '/ip4/1.2.3.4/tcp/65536',
  '/ip4/1.2.3.4/tcp/-1',
  '/ip4/1.2.3.4/tcp',
  '/ip4/1.2.3.4/tcp/abc',
  '/ip6/1:2:3:4:5:6:7:8:9/tcp/1',
  '/ip6/1::2::3/tcp/1',
  '/unknown/1',
  'ip4/1.2.3.4',
  '',
  '/',
  '/dns4/',
  '/p2p/notapeerid',
  '/memory/18446744073709551616',
]
const lines = []
for (const text of addrs) {
  try {
    const ma = multiaddr(text)
    lines.push([text, hex(ma.bytes), ma.toString()].join('\t'))
  } catch (e) {
    lines.push([text, 'error', ''].join('\t'))
  }
}
writeFileSync(`${out}/multiaddr_table.tsv`, '# input\tbinary (hex) or error\tcanonical text\n' + lines.join('\n') + '\n')

const peers = []
for (const seedHex of [
  '0000000000000000000000000000000000000000000000000000000000000000',
  '0101010101010101010101010101010101010101010101010101010101010101',
  '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60',
  'c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7',
]) {
  const key = await generateKeyPairFromSeed('Ed25519', Buffer.from(seedHex, 'hex'))
  const pid = peerIdFromPrivateKey(key)
  peers.push([seedHex, hex(publicKeyToProtobuf(key.publicKey)), hex(privateKeyToProtobuf(key)), pid.toString(), pid.toCID().toString()].join('\t'))
}
writeFileSync(`${out}/peer_id_table.tsv`, '# seed\tprotobuf public key\tprotobuf private key\tpeer id\tCIDv1 text\n' + peers.join('\n') + '\n')

const texts = [
  '12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA',
  'QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN',
  'bafzaajaiaejcalj543iwv2d7pkjt7ykvefrkfu7bhbr2yl3d3vnzu6fejkyq',
  'bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe',
  '12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SB',
  '12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S',
  '1',
  '',
  'b',
  'QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJ0',
]
const pt = []
for (const t of texts) {
  try {
    const p = peerIdFromString(t)
    pt.push([t, hex(p.toMultihash().bytes), p.toString()].join('\t'))
  } catch (e) {
    pt.push([t, 'error', ''].join('\t'))
  }
}
writeFileSync(`${out}/peer_id_text_table.tsv`, '# input\tmultihash (hex) or error\tbase58btc text\n' + pt.join('\n') + '\n')
