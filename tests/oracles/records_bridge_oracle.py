#!/usr/bin/python3
"""Independent implementation of the realtime-bridge envelope's signed bytes, signature check,
CBOR form and the libp2p peer id of an Ed25519 key (python3-cbor2, PyNaCl), used by the records
tests as an oracle.

  check ENVELOPE_JSON_FILE   -> prints four lines: the signed bytes (hex), "valid" or "invalid"
                                (signature over SHA-256 of them and peer id of the key), the CBOR
                                encoding (hex) of the envelope, the compact JSON text
  peer-id SEED               -> prints the base58btc peer id and the CIDv1 base32 text
"""
import base64
import hashlib
import json
import struct
import sys

import cbor2
import nacl.exceptions
import nacl.signing

DOMAIN = b"halvo:realtime-bridge:envelope:v1"
KINDS = ["direct_request", "direct_response", "read_receipt_request", "read_receipt_response",
         "file_chunk_request", "file_chunk_response"]
ORDER = ["version", "frame_id", "reply_to", "sender_peer_id", "sender_public_key",
         "recipient_peer_id", "payload_kind", "payload", "created_at", "expires_at", "signature"]
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58encode(raw):
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


def field(data):
    return struct.pack(">Q", len(data)) + data


def signed_bytes(env):
    out = field(DOMAIN) + struct.pack(">H", env["version"])
    out += field(env["frame_id"].encode())
    out += field((env.get("reply_to") or "").encode())
    out += field(env["sender_peer_id"].encode())
    out += field(bytes(env["sender_public_key"]))
    out += field(env["recipient_peer_id"].encode())
    out += bytes([KINDS.index(env["payload_kind"]) + 1])
    out += field(bytes(env["payload"]))
    out += field(env["created_at"].encode()) + field(env["expires_at"].encode())
    return out


def identity_multihash(key_proto):
    return bytes([0x00, len(key_proto)]) + key_proto


def check(path):
    env = json.load(open(path))
    data = signed_bytes(env)
    key = bytes(env["sender_public_key"])
    valid = key[:4] == bytes([8, 1, 0x12, 0x20]) and len(key) == 36 and \
        b58encode(identity_multihash(key)) == env["sender_peer_id"]
    try:
        nacl.signing.VerifyKey(key[4:]).verify(hashlib.sha256(data).digest(),
                                               bytes(env["signature"]))
    except (nacl.exceptions.BadSignatureError, ValueError):
        valid = False
    ordered = {k: env[k] for k in ORDER if k in env}
    print(data.hex())
    print("valid" if valid else "invalid")
    print(cbor2.dumps(ordered).hex())
    print(json.dumps(ordered, separators=(",", ":")))


def peer_id(seed_hex):
    key = bytes(nacl.signing.SigningKey(bytes.fromhex(seed_hex)).verify_key)
    mh = identity_multihash(bytes([8, 1, 0x12, 0x20]) + key)
    print(b58encode(mh))
    cid = bytes([0x01, 0x72]) + mh
    print("b" + base64.b32encode(cid).decode().lower().rstrip("="))


def main():
    if sys.argv[1] == "check":
        check(sys.argv[2])
    elif sys.argv[1] == "peer-id":
        peer_id(sys.argv[2])
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
