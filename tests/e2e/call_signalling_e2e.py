"""A voice call's signalling between two real programs, each in its own network namespace on
TEST-NET and driven only over its own loopback IPC WebSocket (no media: the call screen and its
media engine are not involved). Both make a profile and add each other as verified contacts;
A calls B with start_call (an offer SDP carrying a DTLS fingerprint); B rings ("call-state-changed"
with a ringing call and the incoming-call notification); B answers; A's call becomes connected;
A hangs up; both call logs hold one matching row for the call. A call B rejects ends on A's side
with "reject_remote". Refusals answer their exact errors.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    call_signalling_e2e.py HALVO_BINARY
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (Programs, befriend, check, expect_code, expect_ok,  # noqa: E402
                          listening_port, record_events, second_namespace, start_pair,
                          wait_value)

# Loaded machines: every wait for the other program is generous; none is a timed assertion.
WAIT = 60
FINGERPRINT = ":".join(["3C"] * 32)


def wait_event(client, match):
    """The first recorded event that `match` accepts; polls with a cheap command to drain."""
    def produce():
        client.call("get_current_call")
        for event in client.events:
            if match(event):
                return event
        return None
    return wait_value(produce, WAIT)


def call_state_event(state):
    def match(event):
        if event["event"] != "call-state-changed":
            return False
        current = event["payload"].get("current")
        return current is not None and current.get("state") == state
    return match


def ended_event(call_id):
    def match(event):
        ended = event["payload"].get("ended") if event["event"] == "call-state-changed" else None
        return ended is not None and ended.get("call_id") == call_id
    return match


def offer_sdp():
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\na=fingerprint:sha-256 %s\r\n" % FINGERPRINT


def log_rows(client, chat_id):
    return expect_ok(client, "list_call_log", {"chatId": chat_id, "limit": 10}) or []


def main(binary):
    netns = second_namespace("call_signalling_e2e")
    if netns is None:
        return 2
    with Programs(binary, "halvo-call-signalling-") as programs:
        a, a_client, a_view, b, b_client, b_view = start_pair(programs, netns)
        record_events(a_client)
        record_events(b_client)
        if a_view is None or b_view is None:
            return 1
        a_chat = befriend(a_client, b_client, b_view)
        b_chat = befriend(b_client, a_client, a_view)
        check(a_chat is not None and b_chat is not None, "both open a direct chat")

        # B's node listens on 0.0.0.0 in its namespace; A dials it there by hand, as no helper
        # node runs here to find routes.
        b_port = wait_value(lambda: listening_port(b.process.pid, netns), 20)
        check(b_port is not None, "B's node listens on TCP")
        b_addr = os.environ["NETNS_ADDRS"].split()[1]
        ok, value = a_client.call("connect_peer", {
            "multiaddr": "/ip4/%s/tcp/%d/p2p/%s" % (b_addr, b_port or 0, b_view["peer_id"])})
        check(ok, "A connects to B (%r)" % (value,))

        expect_code(a_client, "start_call", {"chatId": a_chat, "peerPublicKey": a_view["public_key"],
                                             "offerSdp": offer_sdp()}, "illegal_state")
        expect_code(a_client, "hangup_call",
                    {"callId": "00000000-0000-4000-8000-000000000000"}, "call_not_found")

        ok, call_id = a_client.call("start_call", {"chatId": a_chat,
                                                   "peerPublicKey": b_view["public_key"],
                                                   "offerSdp": offer_sdp()})
        check(ok and isinstance(call_id, str), "A's start_call returns the call id (%r)" % call_id)
        if not ok:
            return 1
        a_call = expect_ok(a_client, "get_current_call")
        check(a_call is not None and a_call["state"] == "calling"
              and a_call["direction"] == "outbound", "A's call is outbound and calling")

        ringing = wait_event(b_client, call_state_event("ringing"))
        check(ringing is not None and ringing["payload"]["current"]["call_id"] == call_id
              and ringing["payload"]["current"]["peer_public_key"] == a_view["public_key"],
              "B rings for A's call")
        notice = wait_event(b_client, lambda e: e["event"] == "app-notification"
                            and e["payload"].get("kind") == "call")
        check(notice is not None, "B gets the incoming-call notification (%r)" % (notice,))
        b_call = expect_ok(b_client, "get_current_call")
        check(b_call is not None and b_call["state"] == "ringing"
              and b_call["direction"] == "inbound" and b_call["remote_sdp"] == offer_sdp(),
              "B's current call is the inbound ringing offer")

        ok, value = b_client.call("answer_call", {"callId": call_id, "answerSdp": offer_sdp()})
        check(ok and value is None, "B answers (%r)" % (value,))
        b_call = expect_ok(b_client, "get_current_call")
        check(b_call is not None and b_call["state"] == "connected", "B's call is connected")
        connected = wait_event(a_client, call_state_event("connected"))
        check(connected is not None and connected["payload"]["current"]["call_id"] == call_id,
              "A sees B's answer")

        expect_ok(a_client, "hangup_call", {"callId": call_id})
        check(wait_event(b_client, ended_event(call_id)) is not None, "B sees the hang-up")
        a_rows = log_rows(a_client, a_chat)
        b_rows = wait_value(lambda: log_rows(b_client, b_chat) or None, WAIT) or []
        check([r["call_id"] for r in a_rows] == [call_id], "A logs the call once")
        check([r["call_id"] for r in b_rows] == [call_id], "B logs the call once")
        if a_rows and b_rows:
            check(a_rows[0]["end_reason"] == "hangup_local"
                  and b_rows[0]["end_reason"] == "hangup_remote",
                  "the rows say who hung up (%s, %s)" % (a_rows[0]["end_reason"],
                                                        b_rows[0]["end_reason"]))
            check(a_rows[0]["direction"] == "outbound" and b_rows[0]["direction"] == "inbound",
                  "the rows' directions match")
            check(a_rows[0]["answered_at"] is not None and b_rows[0]["answered_at"] is not None,
                  "both rows record the answer")
            check(a_rows[0]["peer_public_key"] == b_view["public_key"]
                  and b_rows[0]["peer_public_key"] == a_view["public_key"],
                  "each row names the other side")
        check(expect_ok(a_client, "get_current_call", None) is None
              and expect_ok(b_client, "get_current_call", None) is None, "no call is current")

        # A second call, which B rejects.
        ok, second = a_client.call("start_call", {"chatId": a_chat,
                                                  "peerPublicKey": b_view["public_key"],
                                                  "offerSdp": offer_sdp()})
        check(ok, "A calls again (%r)" % (second,))
        if ok:
            b_client.events.clear()
            check(wait_event(b_client, call_state_event("ringing")) is not None, "B rings again")
            expect_ok(b_client, "reject_call", {"callId": second})
            ended = wait_event(a_client, ended_event(second))
            check(ended is not None and ended["payload"]["ended"]["end_reason"] == "reject_remote",
                  "A's call ends as rejected by B (%r)" % (ended,))
            b_rows = log_rows(b_client, b_chat)
            check(any(r["call_id"] == second and r["end_reason"] == "reject_local" for r in b_rows),
                  "B logs the rejected call")
    return check.exit_code("%d check(s) failed",
                           "call signalling between two programs: all checks passed")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
