"""A chat between two real programs that reach each other only over a WebRTC data channel
relayed by coturn, each driven over its own loopback IPC WebSocket.

Namespaces (tests/netns/netns_bench.sh with three programs, this script as the first):
  1  192.0.2.11  this script, the helper node H (the helper-node fixture without its circuit
                 relay, which would join A and B over libp2p: its mailbox carries the WebRTC
                 signals, and it grants coturn's user as TURN credentials) and coturn;
  2  192.0.2.12  the program A;
  3  192.0.2.13  the program B.

A and B become verified contacts over a direct connection. With B stopped, A writes a message
that cannot leave, and A quits; its outbox row is then parked in 'mailbox_wait' 15 minutes
ahead. nftables (tests/p2p/netns/turn_split.sh) drop every packet between A and B, IPv4 and
IPv6; both programs store H as a bootstrap node whose record names coturn as its TURN server,
and start again. A writes a new message: it crosses a data channel whose selected ICE pair is
relayed on both sides, B stores it; get_chat_transport of A's chat answers "web_rtc"; the parked
message is sent over the channel as soon as it opens (within 5 s, long before its 15 minutes)
and B stores it; nftables stopped direct packets in both namespaces.

    chat_transport_web_rtc_e2e.py HALVO_BINARY HELPER_FIXTURE_DIR
"""

import datetime
import glob
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, become_contacts, check, create_profile,  # noqa: E402
                          expect_ok, find_message, listening_port, wait_for, wait_value)

HERE = os.path.dirname(os.path.abspath(__file__))
SPLIT = os.path.join(HERE, "..", "p2p", "netns", "turn_split.sh")
H_ADDR, A_ADDR, B_ADDR = "192.0.2.11", "192.0.2.12", "192.0.2.13"
TURN_URL = "turn:%s:3478?transport=udp" % H_ADDR
WAIT = 30
LOG = {"HALVO_LOG": "info"}


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, **kwargs)


class Lines:
    """A child's output lines, kept as they come (and copied to stderr with a tag)."""

    def __init__(self, stream, tag):
        self.lines = []
        threading.Thread(target=self._read, args=(stream, tag), daemon=True).start()

    def _read(self, stream, tag):
        for line in stream:
            self.lines.append(line.rstrip("\n"))
            sys.stderr.write("[%s] %s" % (tag, line))

    def find(self, pattern):
        return next((l for l in self.lines if re.search(pattern, l)), None)

    def wait(self, pattern, seconds):
        return wait_value(lambda: self.find(pattern), seconds)


def profile_db(folder):
    """The profile database of the data folder (the one that holds an identity)."""
    for path in glob.glob(os.path.join(folder, "**", "halvo.sqlite3"), recursive=True):
        con = sqlite3.connect(path, timeout=30)
        try:
            if con.execute("SELECT 1 FROM identities").fetchone():
                return path
        except sqlite3.Error:
            pass
        finally:
            con.close()
    return None


def hold_turn_helper(db, h_id, h_addr):
    """H as a bootstrap node whose helper record names coturn as its TURN server, the other
    stored helpers (the built-in ones, unreachable here) blocked, and coturn as the STUN server."""
    record = {"capabilities": [], "created_at": "2026-01-01T00:00:00Z",
              "expires_at": "2099-01-01T00:00:00Z", "multiaddrs": [h_addr],
              "node_name": "turn-helper", "peer_id": h_id, "record_type": "halvo_bootstrap_node",
              "record_version": 1, "turn_endpoints": [{"priority": 100, "urls": [TURN_URL]}]}
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    con = sqlite3.connect(db, timeout=30)
    try:
        changed = con.execute("UPDATE bootstrap_nodes SET descriptor_json = ? WHERE peer_id = ?",
                              (json.dumps(record, separators=(",", ":")), h_id)).rowcount
        con.execute("UPDATE bootstrap_nodes SET blocked_at = ? WHERE peer_id <> ?",
                    ("2026-01-01T00:00:00+00:00", h_id))
        con.execute("INSERT OR REPLACE INTO app_meta (key, value, updated_at) VALUES (?, ?, ?)",
                    ("webrtc_stun_server", "stun:%s:3478" % H_ADDR, now))
        con.commit()
        return changed == 1
    finally:
        con.close()


def park(db, message_id):
    """The message's outbox row waits in 'mailbox_wait' 15 minutes ahead, as after a deposit."""
    ahead = (datetime.datetime.now(datetime.timezone.utc)
             + datetime.timedelta(minutes=15)).strftime("%Y-%m-%dT%H:%M:%SZ")
    con = sqlite3.connect(db, timeout=30)
    try:
        changed = con.execute(
            "UPDATE outbox SET status = 'mailbox_wait', next_retry_at = ? WHERE message_id = ? "
            "AND status NOT IN ('delivered', 'read', 'failed')", (ahead, message_id)).rowcount
        con.commit()
        return changed == 1
    finally:
        con.close()


def dropped(netns):
    out = run("ip", "netns", "exec", netns, "nft", "list", "counter", "inet", "halvo_split",
              "dropped").stdout
    found = re.search(r"packets (\d+)", out)
    return int(found.group(1)) if found else 0


def log_time(log, pattern):
    """The time of the first line of the log file matching pattern (its leading RFC 3339
    stamp), in seconds since the epoch."""
    with open(log) as lines:
        for line in lines:
            if re.search(pattern, line):
                stamp = re.match(r"\S+", line)
                try:
                    return datetime.datetime.fromisoformat(
                        stamp.group(0).replace("Z", "+00:00")).timestamp()
                except (AttributeError, ValueError):
                    return None
    return None


def delivered(client, chat, message_id):
    return (find_message(client, chat, message_id) or {}).get("status") in ("delivered", "read")


def main(binary, fixture):
    names = os.environ.get("NETNS_NAMES", "").split()
    if len(names) < 3:
        print("chat_transport_web_rtc_e2e: run me under tests/netns/netns_bench.sh with three "
              "namespaces")
        return 2
    for tool in ("turnserver", "nft", "node"):
        if shutil.which(tool) is None:
            print("chat_transport_web_rtc_e2e: %s is missing (scripts/install-deps); skipped" % tool)
            return 77
    children = []
    with Programs(binary, "halvo-chat-web-rtc-") as programs:
        try:
            return scenario(programs, children, fixture, names[1], names[2])
        finally:
            for child in children:
                if child.poll() is None:
                    child.terminate()
                    try:
                        child.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        child.kill()


def scenario(programs, children, fixture, ns_a, ns_b):
    work = programs.work
    a_log, b_log = os.path.join(work, "a.log"), os.path.join(work, "b.log")
    a = programs.start("a", ns_a, env=LOG, log=a_log)
    b = programs.start("b", ns_b, env=LOG, log=b_log)
    a_client, b_client = a.connect(), b.connect()
    a_view, b_view = create_profile(a_client, "Alice"), create_profile(b_client, "Bob")
    if a_view is None or b_view is None:
        return 1

    def b_dials_a():
        port = wait_value(lambda: listening_port(a.process.pid, ns_a), 10)
        expect_ok(b_client, "connect_peer", {"multiaddr": "/ip4/%s/tcp/%d/p2p/%s"
                                             % (A_ADDR, port or 0, a_view["peer_id"])})
    _, a_chat, b_chat = become_contacts(a_client, b_client, b_dials_a, WAIT, verify=True)

    # B stops; A's message for it cannot leave, and A quits.
    ok, _ = b_client.call("quit_app")
    check(ok and b.wait() == 0, "B quits")
    waiting = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "parked"}) or {}
    time.sleep(2)
    ok, _ = a_client.call("quit_app")
    check(ok and a.wait() == 0, "A quits")
    a_db, b_db = profile_db(programs.folder("a")), profile_db(programs.folder("b"))
    check(a_db is not None and park(a_db, waiting.get("message_id")),
          "A's message waits in 'mailbox_wait' 15 minutes ahead")

    # From now on only coturn joins A and B.
    for ns, other in ((ns_a, B_ADDR), (ns_b, A_ADDR)):
        check(run(SPLIT, "split", ns, other).returncode == 0,
              "nftables drop everything between %s and %s" % (ns, other))
    turn_log = open(os.path.join(work, "turn.log"), "w")
    coturn = subprocess.Popen([SPLIT, "coturn", work, H_ADDR], stdout=turn_log,
                              stderr=subprocess.STDOUT)
    children.append(coturn)
    env = dict(os.environ, HALVO_HELPER_TURN_URLS=TURN_URL, HALVO_HELPER_TURN_USERNAME="halvo",
               HALVO_HELPER_TURN_CREDENTIAL="relay-password")
    helper = subprocess.Popen(["node", "--import", "./polyfill.mjs", "helper_node.mjs",
                               "/ip4/%s/tcp/4001" % H_ADDR, "--no-relay"], cwd=fixture, env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    children.append(helper)
    h = Lines(helper.stdout, "H")
    h_line = h.wait(r"^HELPER ", 30)
    check(h_line is not None, "H starts")
    if h_line is None:
        return 1
    h_addr = h_line.split(" ", 1)[1]
    h_id = h_addr.split("/p2p/")[1]
    # Each program stores H (the command checks the address), then holds its TURN record.
    for name, ns, db in (("a", ns_a, a_db), ("b", ns_b, b_db)):
        program = programs.start(name, ns, env=LOG, log=os.path.join(work, name + ".log"))
        client = program.connect()
        expect_ok(client, "unlock_profile", {"masterPassword": PASSWORD})
        expect_ok(client, "add_bootstrap_node", {"multiaddr": h_addr, "trustLevel": "user_added"})
        ok, _ = client.call("quit_app")
        check(ok and program.wait() == 0, "%s stores H and quits" % name.upper())
        check(db is not None and hold_turn_helper(db, h_id, h_addr),
              "%s holds H as a TURN helper" % name.upper())

    a = programs.start("a", ns_a, env=LOG, log=a_log)
    b = programs.start("b", ns_b, env=LOG, log=b_log)
    a_client, b_client = a.connect(), b.connect()
    for client in (a_client, b_client):
        expect_ok(client, "unlock_profile", {"masterPassword": PASSWORD})
        expect_ok(client, "notify_app_resumed")
    for view, name in ((a_view, "A"), (b_view, "B")):
        check(h.wait(r"^CONNECTED %s$" % view["peer_id"], WAIT) is not None,
              "%s connects to H" % name)

    opener = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "over the relay"}) or {}
    check(wait_for(lambda: delivered(a_client, a_chat, opener.get("message_id")), 45),
          "A's new message is delivered")
    check(find_message(b_client, b_chat, opener.get("message_id")) is not None,
          "B stores it")
    a_text = open(a_log).read()
    check(re.search(r"webrtc direct request dispatched.*%s" % opener.get("message_id"), a_text)
          is not None, "it went out over the data channel")
    for name, log in (("A", a_log), ("B", b_log)):
        pairs = re.findall(r"native webrtc ICE candidate pair selected .*", open(log).read())
        check(pairs and all(re.search(r'candidate_pair="[^"]*relay', p) for p in pairs),
              "%s's selected ICE pair has a relayed candidate (%r)" % (name, pairs[-1:]))

    transport = expect_ok(a_client, "get_chat_transport", {"chatId": a_chat}) or {}
    check(transport.get("active_delivery_path") == "web_rtc",
          "get_chat_transport of A's chat answers web_rtc (%r)" % (transport,))

    parked = waiting.get("message_id")
    check(wait_for(lambda: delivered(a_client, a_chat, parked), 20),
          "A's parked message is delivered")
    check(wait_value(lambda: find_message(b_client, b_chat, parked), 10) is not None,
          "B stores the parked message")
    a_text = open(a_log).read()
    check(re.search(r"webrtc direct request dispatched.*%s" % parked, a_text) is not None,
          "the parked message went out over the data channel")
    # At once means before the next 20 s maintenance tick could have woken it; 5 s leaves room
    # for a loaded machine.
    opened = log_time(a_log, r"webrtc data-channel opened")
    sent = log_time(a_log, r"webrtc direct request dispatched.*%s" % parked)
    check(opened is not None and sent is not None and 0 <= sent - opened < 5,
          "the parked message was sent right after the channel opened (%r, %r)" % (opened, sent))

    for ns in (ns_a, ns_b):
        count = dropped(ns)
        check(count > 0, "nftables stopped %d direct packet(s) in %s" % (count, ns))

    for program, client in ((a, a_client), (b, b_client)):
        ok, _ = client.call("quit_app")
        check(ok and program.wait() == 0, "the program quits")
    helper.stdin.write("stop\n")
    helper.stdin.flush()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
