#!/usr/bin/python3
"""Independent implementation of the encrypted-field and encrypted-blob formats, written on
python3-cryptography (and PyNaCl for Ed25519), used by the crypto tests as an oracle.

Usage (all binary data passed as files, keys as hex):
  seal-field KEY PLAIN_FILE            -> prints "nonce:ciphertext"
  open-field KEY FIELD_FILE OUT_FILE   -> writes the plaintext; exit 1 on failure
  seal-blob KEY PLAIN_FILE OUT_FILE    -> writes an encrypted blob
  open-blob KEY BLOB_FILE OUT_FILE     -> writes the plaintext; exit 1 on failure
  ed25519-public SEED                  -> prints the public key (hex)
  ed25519-verify PUB MSG_FILE SIG      -> exit 0 when the signature verifies
  fingerprint PUB                      -> prints the fingerprint
  ed-to-x-public PUB                   -> prints u = (1 + y) / (1 - y) of an Ed25519 key
  ed-to-x-secret SEED                  -> prints the X25519 public key of the clamped
                                          SHA-512(seed) scalar
"""
import base64
import binascii
import hashlib
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
import nacl.exceptions
import nacl.signing

MAGIC = b"HMA2"
CHUNK = 262144


def b64decode_strict(text):
    raw = base64.b64decode(text, validate=True)
    if base64.b64encode(raw).decode() != text:
        raise ValueError("non-canonical base64")
    return raw


def chunk_nonce(prefix, index, last):
    return prefix + struct.pack(">I", index) + (b"\x01" if last else b"\x00")


def seal_blob(key, plain):
    aead = ChaCha20Poly1305(key)
    prefix = os.urandom(7)
    out = bytearray(MAGIC + bytes([2]) + struct.pack("<I", CHUNK) + prefix)
    count = max((len(plain) + CHUNK - 1) // CHUNK, 1)
    for i in range(count):
        piece = plain[i * CHUNK:(i + 1) * CHUNK]
        out += aead.encrypt(chunk_nonce(prefix, i, i == count - 1), piece, b"")
    return bytes(out)


def open_blob(key, blob):
    if len(blob) < 32 or blob[:4] != MAGIC or blob[4] != 2:
        raise ValueError("bad header")
    (size,) = struct.unpack("<I", blob[5:9])
    if size == 0:
        raise ValueError("chunk size 0")
    prefix = blob[9:16]
    body = blob[16:]
    stride = size + 16
    count = max((len(body) + stride - 1) // stride, 1)
    aead = ChaCha20Poly1305(key)
    out = bytearray()
    for i in range(count):
        piece = body[i * stride:(i + 1) * stride]
        if len(piece) < 16:
            raise ValueError("short chunk")
        out += aead.decrypt(chunk_nonce(prefix, i, i == count - 1), piece, b"")
    return bytes(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    cmd = argv[1]
    try:
        if cmd == "seal-field":
            key, plain = bytes.fromhex(argv[2]), read(argv[3])
            nonce = os.urandom(12)
            sealed = ChaCha20Poly1305(key).encrypt(nonce, plain, b"")
            print(base64.b64encode(nonce).decode() + ":" + base64.b64encode(sealed).decode())
        elif cmd == "open-field":
            key, field = bytes.fromhex(argv[2]), read(argv[3]).decode("ascii")
            nonce_text, _, sealed_text = field.partition(":")
            nonce = b64decode_strict(nonce_text)
            if len(nonce) != 12:
                raise ValueError("nonce length")
            write(argv[4], ChaCha20Poly1305(key).decrypt(nonce, b64decode_strict(sealed_text), b""))
        elif cmd == "seal-blob":
            write(argv[4], seal_blob(bytes.fromhex(argv[2]), read(argv[3])))
        elif cmd == "open-blob":
            write(argv[4], open_blob(bytes.fromhex(argv[2]), read(argv[3])))
        elif cmd == "ed25519-public":
            key = nacl.signing.SigningKey(bytes.fromhex(argv[2]))
            print(bytes(key.verify_key).hex())
        elif cmd == "ed25519-verify":
            nacl.signing.VerifyKey(bytes.fromhex(argv[2])).verify(read(argv[3]),
                                                                  bytes.fromhex(argv[4]))
        elif cmd == "fingerprint":
            print(hashlib.sha256(bytes.fromhex(argv[2])).hexdigest()[:32])
        elif cmd == "ed-to-x-public":
            p = 2**255 - 19
            y = int.from_bytes(bytes.fromhex(argv[2]), "little") & ((1 << 255) - 1)
            u = (1 + y) * pow((1 - y) % p, p - 2, p) % p
            print(u.to_bytes(32, "little").hex())
        elif cmd == "ed-to-x-secret":
            scalar = hashlib.sha512(bytes.fromhex(argv[2])).digest()[:32]
            key = x25519.X25519PrivateKey.from_private_bytes(scalar)
            print(key.public_key().public_bytes(serialization.Encoding.Raw,
                                                serialization.PublicFormat.Raw).hex())
        else:
            print("unknown command", file=sys.stderr)
            return 2
    except (InvalidTag, ValueError, binascii.Error, UnicodeDecodeError,
            nacl.exceptions.BadSignatureError) as error:
        print(type(error).__name__, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
