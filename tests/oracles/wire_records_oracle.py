#!/usr/bin/python3
"""Independent encodings of the wire records, made with cbor2.

Prints one line per vector: its name, a space and the lowercase hex of the CBOR bytes. The
records are built here as plain Python dicts and lists (insertion order is wire order), so the
bytes come from cbor2's own shortest-form encoder, not from the program's writer.
"""
import json
import sys

import cbor2

CALL_ID = bytes.fromhex("00112233445566778899aabbccddeeff")
HINTS = {
    "mailbox_peer_id": "12D3KooWMailbox",
    "turn_urls": ["turn:192.0.2.7:3478"],
    "created_at": "2026-01-01T00:00:00+00:00",
    "expires_at": "2026-01-01T00:03:00+00:00",
}
HINTS_MIN = {"turn_urls": [], "created_at": "c", "expires_at": "e"}
BLOB = [0, 23, 24, 255]


def vectors():
    yield "put_ack_accepted", {"kind": "put_ack", "accepted": True}
    yield "put_ack_reason", {"kind": "put_ack", "accepted": False, "reason": "quota"}
    yield "signals_empty", {"kind": "signals", "items": []}
    yield "signals_items", {
        "kind": "signals",
        "items": [
            {"sender_peer_id": "12D3KooWA", "class": "signal", "signal_blob": [5, 255]},
            {
                "sender_peer_id": "12D3KooWB",
                "class": "message",
                "item_id": "i-1",
                "message_id": "m-1",
                "transport_hints": HINTS,
                "signal_blob": BLOB,
            },
        ],
    }
    yield "get_no_class", {
        "kind": "get",
        "protocol_version": "/halvo/mailbox/2.0.0",
        "requester_peer_id": "12D3KooWR",
        "ack_item_ids": [],
        "created_at": "2026-01-01T00:00:00+00:00",
    }
    yield "get_message", {
        "kind": "get",
        "protocol_version": "/halvo/mailbox/2.0.0",
        "class": "message",
        "requester_peer_id": "12D3KooWR",
        "ack_item_ids": ["a", "b"],
        "created_at": "2026-01-01T00:00:00+00:00",
    }
    yield "put_min", {
        "kind": "put",
        "protocol_version": "/halvo/mailbox/2.0.0",
        "class": "signal",
        "recipient_peer_id": "12D3KooWT",
        "sender_peer_id": "12D3KooWS",
        "signal_blob": [],
        "created_at": "c",
        "expires_at": "e",
    }
    yield "put_full", {
        "kind": "put",
        "protocol_version": "/halvo/mailbox/2.0.0",
        "class": "message",
        "recipient_peer_id": "12D3KooWT",
        "sender_peer_id": "12D3KooWS",
        "signal_blob": BLOB,
        "message_id": "m-1",
        "transport_hints": HINTS_MIN,
        "created_at": "c",
        "expires_at": "e",
    }
    yield "call_busy", {
        "sender_public_key": "x",
        "sender_signature": "y",
        "body": {"kind": "busy", "call_id": CALL_ID},
    }
    yield "call_offer", {
        "sender_public_key": "k",
        "sender_signature": "s",
        "body": {
            "kind": "offer",
            "call_id": CALL_ID,
            "sdp": "v=0",
            "dtls_fingerprint_sig": list(range(0, 256, 4)),
            "protocol_version": 1,
        },
    }
    yield "webrtc_ice", {
        "sender_public_key": "k",
        "sender_signature": "s",
        "body": {
            "kind": "ice_candidate",
            "session_id": CALL_ID,
            "candidate": "candidate:1 1 udp 1 192.0.2.1 5000 typ host",
            "sdp_mid": None,
            "sdp_m_line_index": 300,
        },
    }
    yield "webrtc_reject", {
        "sender_public_key": "k",
        "sender_signature": "s",
        "body": {"kind": "reject", "session_id": CALL_ID, "reason": "data_channel_unavailable"},
    }
    yield "chunk_request", {
        "protocol_version": "halvo-p2pmsg/1.3",
        "message_id": "m",
        "transfer_id": "t",
        "chunk_index": -1,
        "chunk_count": 70000,
        "total_size": 2**40,
        "nonce_b64": "bm9uY2U=",
        "ciphertext_b64": "Y2lwaGVy",
        "chunk_sha256_b64": "aGFzaA==",
        "created_at": "c",
    }
    yield "chunk_response_received", {
        "message_id": "m",
        "transfer_id": "t",
        "chunk_index": 3,
        "status": "received",
    }
    yield "chunk_response_resume", {
        "message_id": "m",
        "transfer_id": "t",
        "chunk_index": 5,
        "status": "retry_later",
        "reason": "resume_from:3",
    }
    yield "read_receipt_request", {
        "protocol_version": "/halvo/read-receipt/1.0.0",
        "message_ids": ["b", "a"],
        "reader_public_key": "k",
        "reader_signature": "s",
        "created_at": "c",
    }
    yield "read_receipt_ack", {"message_ids": ["a"], "status": "ack"}
    yield "read_receipt_rejected", {
        "message_ids": [],
        "status": "rejected",
        "reason": "stale_receipt",
    }


def json_vectors():
    """Compact JSON texts (json module, no whitespace, UTF-8 as it stands)."""
    for name, value in vectors():
        if name.startswith(("get_", "put_", "chunk_")):
            yield "json_" + name, value
    yield "json_payload_response", {
        "kind": "response",
        "protocol_version": "/halvo/mailbox/2.0.0",
        "message_id": "m",
        "status": "received",
        "reason": None,
        "recipient_peer_id": "P",
        "recipient_public_key": "K",
        "received_at": "t",
        "recipient_signature": "S",
        "supports_transfer_control": True,
    }
    yield "json_payload_live", {
        "kind": "live_call_signal",
        "signal": {
            "sender_public_key": "k",
            "sender_signature": "s",
            "body": {
                "kind": "ice_candidate",
                "call_id": "00112233-4455-6677-8899-aabbccddeeff",
                "candidate": "c \u00e9\t\"q\"",
                "sdp_mid": None,
                "sdp_m_line_index": 7,
            },
        },
        "created_at": "c",
        "expires_at": "e",
    }


def main():
    for name, value in vectors():
        print(name, cbor2.dumps(value).hex())
    for name, value in json_vectors():
        text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        print(name, text.encode("utf-8").hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
