#!/usr/bin/python3
"""Checks tests/fixtures/bridge_vectors/bridge_vectors.json on its own: each vector's CBOR and JSON
hold the same value, the signed bytes are rebuilt from the record's members, and the signature
verifies with the key of the given seed. Prints "ok N" or the first fault and exits non-zero."""
import hashlib
import json
import struct
import sys

import cbor2
import nacl.signing

KINDS = ["direct_request", "direct_response", "read_receipt_request", "read_receipt_response",
         "file_chunk_request", "file_chunk_response"]


def item(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">Q", len(data)) + bytes(data)


def signed_bytes(variant, body):
    if variant in ("Submit", "Forward", "Deliver"):
        return (item("halvo:realtime-bridge:envelope:v1") + struct.pack(">H", body["version"]) +
                item(body["frame_id"]) + item(body.get("reply_to") or "") +
                item(body["sender_peer_id"]) + item(bytes(body["sender_public_key"])) +
                item(body["recipient_peer_id"]) +
                bytes([KINDS.index(body["payload_kind"]) + 1]) + item(bytes(body["payload"])) +
                item(body["created_at"]) + item(body["expires_at"]))
    domain, ident = {"Register": ("registration", "registration_id"),
                     "Withdraw": ("withdrawal", "registration_id"),
                     "Drain": ("drain", "drain_id")}[variant]
    out = (item("halvo:realtime-bridge:%s:v1" % domain) + struct.pack(">H", body["version"]) +
           item(body[ident]) + item(body["client_peer_id"]) + item(body["node_peer_id"]) +
           item(bytes(body["client_public_key"])) + item(body["created_at"]))
    if variant == "Register":
        out += item(body["expires_at"])
    return out


def main(path):
    doc = json.load(open(path))
    key = nacl.signing.SigningKey(bytes.fromhex(doc["ed25519_seed_hex"])).verify_key
    for v in doc["vectors"]:
        decoded = cbor2.loads(bytes.fromhex(v["cbor_hex"]))
        if decoded != json.loads(v["json"]):
            print("cbor and json differ:", v["name"])
            return 1
        if "signed_bytes_hex" not in v:
            continue
        (variant, body), = decoded.items()
        rebuilt = signed_bytes(variant, body)
        if rebuilt.hex() != v["signed_bytes_hex"]:
            print("signed bytes differ:", v["name"])
            return 1
        key.verify(hashlib.sha256(rebuilt).digest(), bytes(body["signature"]))
    print("ok", len(doc["vectors"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
