#!/usr/bin/python3
"""Independent CBOR and JSON encodings for the codec tests (cbor2 and the json module).

  codec_cbor_oracle.py gen COUNT SEED   prints COUNT random values, one per line, as
                                        "<cbor hex>\t<compact json, keys sorted>"
  codec_cbor_oracle.py decode FILE      reads one CBOR hex item per line of FILE and prints, per
                                        line, its compact JSON (keys sorted, bytes as lists of
                                        numbers) or "error"
"""
import json
import random
import sys

import cbor2

ALPHABET = ["a", "b", "Z", " ", "/", "\\", "\"", "\n", "\t", "\x00", "\x1f", "\x7f", "é", "€",
            "\U0001F600", "kind", "1"]


def rand_text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6)))


def rand_int(rng):
    return rng.choice([
        rng.randint(0, 23), rng.randint(24, 255), rng.randint(256, 65535),
        rng.randint(65536, 2**32 - 1), rng.randint(2**32, 2**64 - 1),
        -rng.randint(1, 24), -rng.randint(25, 2**16), -rng.randint(2**16, 2**63),
        2**64 - 1, -2**63, 2**63 - 1, 0,
    ])


def rand_value(rng, depth):
    choice = rng.randint(0, 9 if depth < 4 else 5)
    if choice == 0:
        return None
    if choice == 1:
        return rng.choice([True, False])
    if choice in (2, 3):
        return rand_int(rng)
    if choice == 4:
        # Floats whose Python repr is plain decimal, so both sides write the same text.
        value = round(rng.uniform(-1e6, 1e6), rng.randint(0, 6))
        return value + 1.5 if abs(value) < 1e-3 else value
    if choice == 5:
        return rand_text(rng)
    if choice in (6, 7):
        return [rand_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rand_text(rng): rand_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def to_json(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(",", ":"))


def bytes_as_lists(value):
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, list):
        return [bytes_as_lists(v) for v in value]
    if isinstance(value, dict):
        return {k: bytes_as_lists(v) for k, v in value.items()}
    return value


def main():
    if sys.argv[1] == "gen":
        rng = random.Random(int(sys.argv[3]))
        for _ in range(int(sys.argv[2])):
            value = rand_value(rng, 0)
            print(cbor2.dumps(value).hex() + "\t" + to_json(value))
    elif sys.argv[1] == "decode":
        with open(sys.argv[2], encoding="ascii") as f:
            for line in f:
                try:
                    print(to_json(bytes_as_lists(cbor2.loads(bytes.fromhex(line.strip())))))
                except Exception:  # noqa: BLE001 - any refusal is reported the same way
                    print("error")


if __name__ == "__main__":
    main()
