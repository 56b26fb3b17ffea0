#!/usr/bin/python3
"""Independent implementation of the message envelope (sealing, signing, opening, the message
key), written on python3-cryptography and PyNaCl, used by the records tests as an oracle.

Keys, secrets and nonces are hex; texts are passed as arguments; envelopes as files of JSON text.
  seal SEED RECIPIENT EPH NONCE MESSAGE_ID CHAT_ID CREATED_AT BODY_FILE SYMKEY
      RECIPIENT is a public-key text or "-" (then the body is sealed under SYMKEY); prints the
      envelope's compact JSON text.
  seal-v1 SEED RECIPIENT NONCE MESSAGE_ID CHAT_ID CREATED_AT BODY_FILE
      a legacy version-1 envelope of the static agreement; prints its JSON text.
  open SEED ENVELOPE_FILE SYMKEY OUT_FILE
      writes the body; exit 2 for a bad signature, 3 when decryption fails.
  message-key SEED ENVELOPE_FILE   -> prints the base64 message key, or "none"
  public-text SEED                 -> prints the identity public-key text
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
import nacl.bindings
import nacl.exceptions
import nacl.signing

PROTOCOL = "halvo-p2pmsg/1.3"
SUITE_V2 = "x25519-ephemeral-hkdf-chacha20poly1305-ed25519-v2"
SUITE_V1 = "x25519+hkdf+chacha20poly1305+ed25519-v1"
V2_SALT = b"halvo-ephemeral-salt-v2:"
V2_INFO = b"halvo-envelope-key-v2"
V1_SALT = b"halvo-static-dh-salt-v1:"
V1_INFO = b"halvo-static-mk-v1"
ORDER = ["protocol_version", "message_envelope_version", "crypto_suite_version",
         "envelope_type", "message_id", "chat_id", "sender_public_key", "recipient_public_key",
         "ciphertext", "nonce", "signature", "created_at", "ephemeral_public_key"]


def b64(raw):
    return base64.b64encode(raw).decode()


def unb64(text):
    raw = base64.b64decode(text, validate=True)
    if b64(raw) != text:
        raise ValueError("non-canonical base64")
    return raw


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def identity_x25519(seed):
    return X25519PrivateKey.from_private_bytes(hashlib.sha512(seed).digest()[:32])


def x25519_of_text(text):
    return X25519PublicKey.from_public_bytes(
        nacl.bindings.crypto_sign_ed25519_pk_to_curve25519(unb64(text)))


def v1_key(shared, a, b):
    lo, hi = sorted([a.encode(), b.encode()])
    return hkdf(shared, V1_SALT + lo + b":" + hi, V1_INFO)


def signing_text(env):
    parts = [env["protocol_version"], str(env["message_envelope_version"]),
             env["crypto_suite_version"], env["message_id"], env["chat_id"], env["ciphertext"]]
    if env.get("ephemeral_public_key") is not None:
        parts.append(env["ephemeral_public_key"])
    return "|".join(parts).encode()


def dump(env):
    ordered = {k: env[k] for k in ORDER if k in env}
    return json.dumps(ordered, separators=(",", ":"), ensure_ascii=False)


def finish(seed, env):
    env["signature"] = b64(nacl.signing.SigningKey(seed).sign(signing_text(env)).signature)
    return env


def base_env(seed, version, suite, message_id, chat_id, recipient, created_at):
    return {"protocol_version": PROTOCOL, "message_envelope_version": version,
            "crypto_suite_version": suite, "envelope_type": "direct_message_envelope",
            "message_id": message_id, "chat_id": chat_id,
            "sender_public_key": b64(bytes(nacl.signing.SigningKey(seed).verify_key)),
            "recipient_public_key": recipient, "created_at": created_at}


def seal(args):
    seed, recipient, eph, nonce = bytes.fromhex(args[0]), args[1], bytes.fromhex(args[2]), \
        bytes.fromhex(args[3])
    message_id, chat_id, created_at = args[4], args[5], args[6]
    body = open(args[7], "rb").read()
    env = base_env(seed, 2, SUITE_V2, message_id, chat_id,
                   None if recipient == "-" else recipient, created_at)
    if recipient == "-":
        key = bytes.fromhex(args[8])
    else:
        eph_key = X25519PrivateKey.from_private_bytes(eph)
        shared = eph_key.exchange(x25519_of_text(recipient))
        key = hkdf(shared, V2_SALT + recipient.encode(), V2_INFO)
        env["ephemeral_public_key"] = b64(
            eph_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))
    env["ciphertext"] = b64(ChaCha20Poly1305(key).encrypt(nonce, body, b""))
    env["nonce"] = b64(nonce)
    print(dump(finish(seed, env)))


def seal_v1(args):
    seed, recipient, nonce = bytes.fromhex(args[0]), args[1], bytes.fromhex(args[2])
    body = open(args[6], "rb").read()
    env = base_env(seed, 1, SUITE_V1, args[3], args[4], recipient, args[5])
    shared = identity_x25519(seed).exchange(x25519_of_text(recipient))
    key = v1_key(shared, env["sender_public_key"], recipient)
    env["ciphertext"] = b64(ChaCha20Poly1305(key).encrypt(nonce, body, b""))
    env["nonce"] = b64(nonce)
    print(dump(finish(seed, env)))


def message_key(seed, env):
    shared = identity_x25519(seed).exchange(
        X25519PublicKey.from_public_bytes(unb64(env["ephemeral_public_key"])))
    return hkdf(shared, V2_SALT + env["recipient_public_key"].encode(), V2_INFO)


def has_ephemeral(env):
    return (env.get("recipient_public_key") is not None and env["message_envelope_version"] >= 2
            and env.get("ephemeral_public_key") is not None)


def open_env(args):
    seed = bytes.fromhex(args[0])
    env = json.load(open(args[1]))
    try:
        nacl.signing.VerifyKey(unb64(env["sender_public_key"])).verify(
            signing_text(env), unb64(env["signature"]))
    except (nacl.exceptions.BadSignatureError, ValueError):
        sys.exit(2)
    try:
        if env.get("recipient_public_key") is None:
            key = bytes.fromhex(args[2])
        elif has_ephemeral(env):
            key = message_key(seed, env)
        else:
            shared = identity_x25519(seed).exchange(x25519_of_text(env["sender_public_key"]))
            key = v1_key(shared, env["sender_public_key"], env["recipient_public_key"])
        body = ChaCha20Poly1305(key).decrypt(unb64(env["nonce"]), unb64(env["ciphertext"]), b"")
        body.decode("utf-8")
    except (InvalidTag, ValueError):
        sys.exit(3)
    open(args[3], "wb").write(body)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "seal":
        seal(args)
    elif cmd == "seal-v1":
        seal_v1(args)
    elif cmd == "open":
        open_env(args)
    elif cmd == "message-key":
        env = json.load(open(args[1]))
        print(b64(message_key(bytes.fromhex(args[0]), env)) if has_ephemeral(env) else "none")
    elif cmd == "public-text":
        print(b64(bytes(nacl.signing.SigningKey(bytes.fromhex(args[0])).verify_key)))
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
