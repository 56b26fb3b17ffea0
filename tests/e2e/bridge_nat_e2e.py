"""Two real programs behind two NATs, with a realtime bridge as their only road.

The script makes its own namespaces (and removes them, also on failure): a public TEST-NET
segment 192.0.2.0/24 on a Linux bridge with the helper node at 192.0.2.10 and two routers at
.12 and .13; behind each router one host namespace (10.1.0.2 and 10.2.0.2) whose router
masquerades it (nftables) and lets in nothing it did not ask for. Nothing has a route out of
the segment, the private nets are unroutable from each other, and the helper node runs with
--bridge-only: no relay, no mailbox, no presence, no TURN. So A and B reach each other only
through the bridge.

Checked (protocol mode, the default): A and B register with the bridge; B adds A from A's
invite and B's first message is delivered to A through the bridge (the bridge logs the live
delivery); A opens the chat and B's message turns read (the read receipt crosses the bridge);
a small attachment from A reaches B whole; the registrations are renewed before they run out
(a program renews at its first 30 s tick with 60 s or less left of its 90 s, so 30 to 60 s after
registering; the steps before run meanwhile); after the bridge restarts (same identity) both
register again and a new message gets through; lock_profile withdraws A's registration.

The run takes about two and a half minutes, set by the programs' own timing: a registration is
renewed at the first 30 s tick with at most 60 s of its 90 s left (30 to 60 s after it was
made), and a program whose bridge connection closed dials it again at the first tick after the
lane's 30 s cool-down (so 30 to 60 s after the restart). A program's first connection to the
bridge, made when the script adds it as a bootstrap node, can come before the program counts
the bridge as one (its bootstrap reconnect refreshes that set); the registration then waits
for the next tick's connection (up to 30 s).

In chttp mode the programs are also given the bridge's C-HTTP endpoint (its secure-websocket
address on port 443; C-HTTP on 8080; a program uses it once it has dialled that address), and
A's router cuts A's libp2p connection to the bridge once both have registered: A's
registration is renewed over C-HTTP, B's frame for A waits at
the bridge until A drains it over C-HTTP, and A's withdrawal on lock_profile goes over C-HTTP.
(The libp2p road stays open until then: a program learns that a node is a bridge from its
identify answer.)

In reconnect mode A's router cuts A's libp2p connection to the bridge just after A renewed its
registration, and lets it through again once the bridge has seen the connection go. B writes
during the cut (the bridge holds the frame for A) and a burst of messages the moment A's new
connection is up: every message reaches A, A registers again on the new connection and drains
what was held, and the bridge never reports a frame that A refused (a program that forgot its
registration on the cut refused the bridge's deliveries on the new connection as
security_rejected until it had registered again).

With --fixture-only no program runs: two js-libp2p probes (bridge_probe.mjs) in the host
namespaces register through their NATs and exchange one frame live, which checks the harness
and the bridge before the programs can.

    bridge_nat_e2e.py [--deadline SECONDS] HALVO_BINARY [protocol|chttp|reconnect]
    bridge_nat_e2e.py [--deadline SECONDS] --fixture-only

Needs root, ip, nft and node, and the helper node's npm project installed (npm ci in
tests/fixtures/helper_node); exits 77 when one is missing. The namespaces, links, nftables
tables and processes it made are removed on every way out: a failed check, an exception,
SIGTERM, SIGINT or SIGHUP (a test runner's time-out; also the end of a wrapper that started the
script), and the run's own --deadline, which fails
the run (exit 1) before a runner's harder kill. Leftovers of an earlier run that was killed
outright (SIGKILL) are removed at the start.
"""

import base64
import ctypes
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, check, create_profile,  # noqa: E402
                          expect_ok, find_message, wait_for, wait_value)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.normpath(os.path.join(HERE, "..", "fixtures", "helper_node"))
BRIDGE_ADDR = "192.0.2.10"
BRIDGE_PORT = 4001
SKIP = 77


def run(*args, stdin=None):
    result = subprocess.run(list(args), input=stdin, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


class Segment:
    """The namespaces, veths and bridge of one run, named after the script's PID."""

    def __init__(self):
        self.tag = "hbr%d" % os.getpid()
        self.names = ["br", "ra", "rb", "ha", "hb"]
        self.switch = self.tag + "p"

    def ns(self, name):
        return "%s-%s" % (self.tag, name)

    def make(self):
        run("ip", "link", "add", self.switch, "type", "bridge")
        run("ip", "link", "set", self.switch, "up")
        for name in self.names:
            run("ip", "netns", "add", self.ns(name))
            run("ip", "-n", self.ns(name), "link", "set", "lo", "up")
        for name, address in (("br", BRIDGE_ADDR), ("ra", "192.0.2.12"), ("rb", "192.0.2.13")):
            run("ip", "link", "add", self.tag + name, "type", "veth", "peer", "name", "eth0",
                "netns", self.ns(name))
            run("ip", "link", "set", self.tag + name, "master", self.switch, "up")
            run("ip", "-n", self.ns(name), "addr", "add", address + "/24", "dev", "eth0")
            run("ip", "-n", self.ns(name), "link", "set", "eth0", "up")
        for host, router, net in (("ha", "ra", "10.1.0"), ("hb", "rb", "10.2.0")):
            run("ip", "link", "add", self.tag + host, "type", "veth", "peer", "name", "lan0",
                "netns", self.ns(router))
            run("ip", "link", "set", self.tag + host, "netns", self.ns(host))
            run("ip", "-n", self.ns(host), "link", "set", self.tag + host, "name", "eth0")
            run("ip", "-n", self.ns(host), "addr", "add", net + ".2/24", "dev", "eth0")
            run("ip", "-n", self.ns(router), "addr", "add", net + ".1/24", "dev", "lan0")
            run("ip", "-n", self.ns(host), "link", "set", "eth0", "up")
            run("ip", "-n", self.ns(router), "link", "set", "lan0", "up")
            run("ip", "-n", self.ns(host), "route", "add", "default", "via", net + ".1")
            run("ip", "netns", "exec", self.ns(router), "sysctl", "-qw", "net.ipv4.ip_forward=1")
            run("ip", "netns", "exec", self.ns(router), "nft", "-f", "-", stdin=self.nat_rules())

    def cut_libp2p(self, router):
        """From now on the router refuses its host's packets to the bridge's libp2p port, the
        ones of a live connection included."""
        run("ip", "netns", "exec", self.ns(router), "nft", "-f", "-", stdin="""
table ip bridge_cut {
  chain forward {
    type filter hook forward priority filter - 10; policy accept;
    iifname "lan0" ip daddr %s tcp dport %d reject with tcp reset
    iifname "eth0" ip saddr %s tcp sport %d reject with tcp reset
  }
}
""" % (BRIDGE_ADDR, BRIDGE_PORT, BRIDGE_ADDR, BRIDGE_PORT))

    def restore_libp2p(self, router):
        """The router lets its host's libp2p packets to the bridge through again."""
        run("ip", "netns", "exec", self.ns(router), "nft", "delete", "table", "ip", "bridge_cut")

    def nat_rules(self):
        # A port-restricted NAT: the host's packets leave masqueraded, only their replies come
        # back.
        return """
table ip bridge_nat {
  chain out {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "eth0" masquerade
  }
  chain guard {
    type filter hook forward priority filter; policy drop;
    iifname "lan0" accept
    ct state established,related accept
  }
  chain inbound {
    type filter hook input priority filter; policy accept;
    iifname "eth0" ct state established,related accept
    iifname "eth0" icmp type echo-request accept
    iifname "eth0" drop
  }
}
"""

    def remove(self):
        for name in self.names:
            pids = subprocess.run(["ip", "netns", "pids", self.ns(name)], capture_output=True,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except (OSError, ValueError):
                    pass
        for name in self.names:
            subprocess.run(["ip", "netns", "del", self.ns(name)], capture_output=True)
        for name in self.names:
            subprocess.run(["ip", "link", "del", self.tag + name], capture_output=True)
        subprocess.run(["ip", "link", "del", self.switch], capture_output=True)


def remove_leftovers():
    """The namespaces and links of earlier runs whose script is gone (killed outright)."""
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    tags = set()
    for line in names.splitlines():
        match = re.match(r"(hbr(\d+))-\w+", line.strip())
        if match and not os.path.exists("/proc/%s" % match.group(2)):
            tags.add(match.group(1))
    for tag in sorted(tags):
        segment = Segment()
        segment.tag, segment.switch = tag, tag + "p"
        segment.remove()


class Interrupted(Exception):
    """A signal or the run's deadline ended the run; the cleanup still runs."""


def end_on_signals(deadline):
    def interrupt(signum, _frame):
        raise Interrupted("signal %d" % signum)

    def expired(_signum, _frame):
        raise Interrupted("the run's deadline of %d s passed" % deadline)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, interrupt)
    # A runner may start the script through a wrapper (a pyenv shim) and kill only that: the
    # wrapper's end is then this run's SIGTERM (PR_SET_PDEATHSIG).
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    except (OSError, AttributeError):
        pass
    if deadline:
        signal.signal(signal.SIGALRM, expired)
        signal.alarm(deadline)


class Lines:
    """A process's stdout lines, kept for the checks and echoed to stderr with a tag."""

    def __init__(self, process, tag):
        self.process = process
        self.lines = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read, args=(tag,), daemon=True).start()

    def _read(self, tag):
        for line in self.process.stdout:
            sys.stderr.write("[%s] %s" % (tag, line))
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.lock.notify_all()

    def wait_for(self, pattern, seconds, after=0):
        """The first line from index `after` on that matches `pattern`, or None."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                for line in self.lines[after:]:
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def count(self):
        with self.lock:
            return len(self.lines)


class Bridge:
    """The helper node in the bridge namespace, bridge only, its seed kept in `identity`."""

    def __init__(self, segment, identity, chttp):
        self.segment, self.identity, self.chttp = segment, identity, chttp
        self.process = None

    def start(self):
        env = dict(os.environ)
        if self.chttp:
            env.update(HELPER_CHTTP="1", HELPER_CHTTP_HOST=BRIDGE_ADDR)
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.segment.ns("br"), "node", "--import", "./polyfill.mjs",
             "helper_node.mjs", "/ip4/%s/tcp/%d" % (BRIDGE_ADDR, BRIDGE_PORT), "--bridge-only",
             "--identity", self.identity],
            cwd=FIXTURE, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.out = Lines(self.process, "bridge")
        # Generous: node takes long to start on a loaded machine.
        line = self.out.wait_for(r"^HELPER ", 90)
        if line is None:
            raise RuntimeError("the bridge did not start")
        if self.chttp and self.out.wait_for(r"^CHTTP 8080$", 30) is None:
            raise RuntimeError("the bridge's C-HTTP service did not start")
        self.addr = line.split(" ", 1)[1]
        self.peer_id = self.addr.rsplit("/p2p/", 1)[1]
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            try:
                self.process.stdin.write("stop\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def prerequisites():
    if os.geteuid() != 0:
        return "needs root for ip netns"
    for tool in ("ip", "nft", "node"):
        if shutil.which(tool) is None:
            return "%s missing" % tool
    if not os.path.isdir(os.path.join(FIXTURE, "node_modules", "libp2p")):
        return "the helper node's npm project is not installed (npm ci in %s)" % FIXTURE
    return None


def fixture_only(segment, bridge):
    """Two probes register through their NATs and exchange one frame live; a third registers
    over C-HTTP only, and the frame sent to it waits at the bridge until it drains there."""
    seeds = [os.urandom(32).hex() for _ in range(3)]
    base = ["node", "--import", "./polyfill.mjs", "bridge_probe.mjs", bridge.addr]
    receiver = subprocess.Popen(["ip", "netns", "exec", segment.ns("hb")] + base
                                + ["receiver", seeds[1]],
                                cwd=FIXTURE, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
    try:
        receiving = Lines(receiver, "probe B")
        registered = receiving.wait_for(r"^PROBE (REGISTERED|FAILED)", 20) or ""
        check(registered.startswith("PROBE REGISTERED"),
              "probe B registers through its NAT (%r)" % registered)
        sender = subprocess.run(["ip", "netns", "exec", segment.ns("ha")] + base
                                + ["sender", seeds[0], seeds[1]],
                                cwd=FIXTURE, capture_output=True, text=True, timeout=30)
        sys.stderr.write("[probe A] " + sender.stdout)
        b_id = registered.split(" ")[-1]
        check(("PROBE ANSWER Application %s" % b_id) in sender.stdout,
              "probe A's frame is delivered to B live and B's signed answer comes back")
        check(receiving.wait_for(r"^PROBE DELIVER \S+ direct_request$", 5) is not None,
              "probe B served the Deliver")
        check(bridge.out.wait_for(r"^BRIDGE DELIVERED \S+ %s direct_request$" % b_id, 5)
              is not None, "the bridge logs the live delivery")
        # The bridge sees B at its router's public address, and B's private address is
        # unreachable from outside: only B's own connection carries frames to it.
        peers = subprocess.run(["ip", "netns", "exec", segment.ns("br"), "ss", "-Htn",
                                "state", "established"], capture_output=True, text=True).stdout
        check("192.0.2.13:" in peers and "10.2.0.2" not in peers,
              "B's connection reaches the bridge masqueraded (%s)" % " ".join(peers.split()))
        probe = subprocess.run(["ip", "netns", "exec", segment.ns("br"), "ping", "-c1", "-W1",
                                "10.2.0.2"], capture_output=True)
        check(probe.returncode != 0, "B's private address is unreachable from the bridge")

        def probe_c(role):
            result = subprocess.run(["ip", "netns", "exec", segment.ns("hb")] + base
                                    + [role, seeds[2]],
                                    cwd=FIXTURE, capture_output=True, text=True, timeout=30)
            sys.stderr.write("[probe C] " + result.stdout)
            return result.stdout
        registered_c = probe_c("chttp-register")
        check(registered_c.startswith("PROBE REGISTERED"),
              "probe C registers over C-HTTP through its NAT (%r)" % registered_c.strip())
        held = subprocess.run(["ip", "netns", "exec", segment.ns("ha")] + base
                              + ["sender", seeds[0], seeds[2]],
                              cwd=FIXTURE, capture_output=True, text=True, timeout=30)
        sys.stderr.write("[probe A] " + held.stdout)
        check("PROBE ANSWER Queued" in held.stdout,
              "probe A's frame for C, who has no libp2p connection, waits at the bridge")
        a_id = (bridge.out.wait_for(r"^BRIDGE QUEUED ", 5) or " ? ").split(" ")[2]
        check(probe_c("chttp-drain").strip() == "PROBE DRAINED 1 %s" % a_id,
              "probe C drains A's frame over C-HTTP")

        # B's router cuts B's libp2p connection: the bridge's live delivery to B fails and the
        # frame is held for B instead.
        segment.cut_libp2p("rb")
        cut = subprocess.run(["ip", "netns", "exec", segment.ns("ha")] + base
                             + ["sender", seeds[0], seeds[1]],
                             cwd=FIXTURE, capture_output=True, text=True, timeout=30)
        sys.stderr.write("[probe A] " + cut.stdout)
        check("PROBE ANSWER Queued" in cut.stdout,
              "with B's connection cut, A's frame for B waits at the bridge (%r)"
              % cut.stdout.strip())
    finally:
        receiver.stdin.close()
        try:
            receiver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            receiver.kill()
    return check.exit_code()


def message_status(client, chat_id, message_id):
    message = find_message(client, chat_id, message_id)
    return message["status"] if message else None


def attachment_of(client, chat_id, message_id):
    message = find_message(client, chat_id, message_id)
    return message.get("attachment") if message else None


def exported_sha(client, attachment_id):
    path = expect_ok(client, "export_attachment_to_temp", {"attachmentId": attachment_id})
    if not path:
        return None
    with open(path, "rb") as source:
        digest = base64.b64encode(hashlib.sha256(source.read()).digest()).decode()
    expect_ok(client, "delete_attachment_temp_file", {"path": path})
    return digest


def use_only_the_bridge(client, bridge, chttp):
    """The bridge becomes the program's bootstrap node (with its C-HTTP endpoint in chttp
    mode); the built-in ones, unreachable here anyway, are blocked."""
    expect_ok(client, "add_bootstrap_node", {"multiaddr": bridge.addr, "trustLevel": "user"})
    if chttp:
        expect_ok(client, "add_bootstrap_node", {
            "multiaddr": "/ip4/%s/tcp/443/wss/p2p/%s" % (BRIDGE_ADDR, bridge.peer_id),
            "trustLevel": "user"})
    nodes = expect_ok(client, "list_bootstrap_nodes") or []
    for node in nodes:
        if isinstance(node, dict) and node.get("peer_id") != bridge.peer_id:
            expect_ok(client, "block_bootstrap_node", {"bootstrapNodeId": node.get("id")})
    client.call("connect_bootstrap_nodes")


def start_programs(programs, segment, bridge, chttp):
    """A in the first host namespace and B in the second, each with a profile and the bridge
    as its only helper; (a, a_client, a_id, b, b_client, b_id), or None."""
    logs = os.environ.get("HALVO_BRIDGE_E2E_LOGS")  # a folder for the programs' logs
    a = programs.start("a", segment.ns("ha"), log=logs and os.path.join(logs, "a.log"))
    b = programs.start("b", segment.ns("hb"), log=logs and os.path.join(logs, "b.log"))
    a_client, b_client = a.connect(), b.connect()
    a_view, b_view = create_profile(a_client, "Alice"), create_profile(b_client, "Bob")
    check(a_view is not None and b_view is not None, "both programs create a profile")
    if a_view is None or b_view is None:
        return None
    for client in (a_client, b_client):
        use_only_the_bridge(client, bridge, chttp)
    return a, a_client, a_view["peer_id"], b, b_client, b_view["peer_id"]


def registered(bridge, peers, seconds=150, what="registers with the bridge"):
    for name, peer in peers:
        check(bridge.out.wait_for(r"^BRIDGE (REGISTERED|RENEWED) %s " % peer, seconds)
              is not None, "%s %s" % (name, what))
    return not check.failures


def start_registered(programs, segment, bridge, chttp):
    """start_programs, then both registrations with the bridge (without them nothing can cross);
    None when either failed."""
    started = start_programs(programs, segment, bridge, chttp)
    if started is None:
        return None
    _, _, a_id, _, _, b_id = started
    return started if registered(bridge, (("A", a_id), ("B", b_id))) else None


def accept_and_open(a_client):
    """A accepts B's contact request; A's chat id."""
    a_contact = (expect_ok(a_client, "list_contacts") or [{}])[0]
    expect_ok(a_client, "accept_contact_request", {"contactId": a_contact.get("local_id")})
    return (expect_ok(a_client, "list_chats") or [{}])[0].get("id")


def first_message(a_client, b_client):
    """B adds A from A's invite and writes first; no one dials. (B's chat id, B's message)."""
    invite = expect_ok(a_client, "generate_invite_string")
    contact = expect_ok(b_client, "add_contact", {"inviteString": invite, "displayName": ""})
    if contact is None:
        return None, {}
    b_chat = expect_ok(b_client, "create_direct_chat", {"contactId": contact["local_id"]})["id"]
    return b_chat, expect_ok(b_client, "send_message", {"chatId": b_chat, "text": "hello"}) or {}


def lock_withdraws(bridge, a_client, a_id):
    mark = bridge.out.count()
    expect_ok(a_client, "lock_profile")
    check(bridge.out.wait_for(r"^BRIDGE WITHDRAWN %s$" % a_id, 20, after=mark) is not None,
          "lock_profile withdraws A's registration")
    expect_ok(a_client, "unlock_profile", {"masterPassword": PASSWORD})


def quit_both(a, a_client, b, b_client):
    for program, client in ((a, a_client), (b, b_client)):
        ok, _ = client.call("quit_app")
        check(ok and program.wait() == 0, "the program quits")


def over_the_protocol(binary, segment, bridge):
    with Programs(binary, "halvo-bridge-nat-") as programs:
        started = start_registered(programs, segment, bridge, False)
        if started is None:
            return check.exit_code() or 1
        a, a_client, a_id, b, b_client, b_id = started
        registered_at = time.monotonic()

        b_chat, hello = first_message(a_client, b_client)
        check(wait_for(lambda: message_status(b_client, b_chat, hello.get("message_id"))
                       in ("delivered", "read"), 120),
              "B's first message is delivered to A through the bridge")
        check(bridge.out.wait_for(r"^BRIDGE DELIVERED %s %s direct_request$" % (b_id, a_id), 5)
              is not None, "the bridge delivered B's frame to A live")
        if check.failures:
            return check.exit_code()
        a_chat = accept_and_open(a_client)

        # A opens the chat: B's message turns read, the receipt crossing the bridge.
        expect_ok(a_client, "mark_chat_opened", {"chatId": a_chat})
        check(wait_for(lambda: message_status(b_client, b_chat, hello.get("message_id"))
                       == "read", 60), "B's message turns read after A opens the chat")
        check(bridge.out.wait_for(r"^BRIDGE DELIVERED %s %s read_receipt_request$"
                                  % (a_id, b_id), 5) is not None,
              "the read receipt crossed the bridge")

        # A small attachment from A reaches B whole.
        data = os.urandom(48 * 1024)
        sha = base64.b64encode(hashlib.sha256(data).digest()).decode()
        sent = expect_ok(a_client, "send_attachment_message", {
            "chatId": a_chat, "fileName": "note.bin", "mimeType": "application/octet-stream",
            "bytesB64": base64.b64encode(data).decode(), "caption": None,
            "quotedMessageId": None}) or {}
        offer = wait_value(lambda: attachment_of(b_client, b_chat, sent.get("message_id")), 60)
        check(offer is not None, "B is offered A's attachment (%r)" % (offer,))
        if offer is not None and offer.get("receiver_decision") == "awaiting":
            expect_ok(b_client, "accept_attachment",
                      {"messageId": sent["message_id"], "transferId": offer["transfer_id"]})
        check(offer is not None and wait_for(
            lambda: (attachment_of(b_client, b_chat, sent["message_id"]) or {}).get("status")
            == "available", 120), "the attachment completes on B")
        check(offer is not None and exported_sha(b_client, offer["id"]) == sha,
              "B's copy of the attachment has its SHA-256")
        check(bridge.out.wait_for(r"^BRIDGE DELIVERED \S+ \S+ file_chunk_request$", 5)
              is not None, "the attachment's chunks crossed the bridge")

        # The registrations are renewed before their 90 s run out, over the connections they
        # were made on (a program keeps its connection to a bridge that holds its registration).
        left = max(5, 75 - (time.monotonic() - registered_at))
        for name, peer in (("A", a_id), ("B", b_id)):
            check(bridge.out.wait_for(r"^BRIDGE RENEWED %s " % peer, left) is not None,
                  "%s renews its registration" % name)
        check(bridge.out.wait_for(r"^DISCONNECTED ", 0) is None,
              "neither program's connection to the bridge closed while registered")

        # The bridge restarts with the same identity; both come back, and a message goes through.
        bridge.stop()
        bridge.start()
        registered(bridge, (("A", a_id), ("B", b_id)), 75,
                   "registers again after the bridge restarted")
        after = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "after restart"})
        check(after is not None and wait_for(
            lambda: any(m["text"] == "after restart" for m in
                        (expect_ok(b_client, "get_chat_messages_page",
                                   {"chatId": b_chat, "limit": 50}) or [])), 120),
              "a message after the restart reaches B through the bridge")

        lock_withdraws(bridge, a_client, a_id)
        quit_both(a, a_client, b, b_client)
    return check.exit_code()


def over_chttp(binary, segment, bridge):
    with Programs(binary, "halvo-bridge-nat-") as programs:
        started = start_registered(programs, segment, bridge, True)
        if started is None:
            return check.exit_code() or 1
        a, a_client, a_id, b, b_client, b_id = started
        # A program learns a bridge's C-HTTP endpoint from the secure-websocket address it
        # dials, which a program with a live libp2p connection to the bridge may not do: its
        # registrations can go over the protocol alone until the cut.

        # A's libp2p road to the bridge goes; its registration lives on over C-HTTP, the only
        # road A has left.
        segment.cut_libp2p("ra")
        mark = bridge.out.count()
        check(bridge.out.wait_for(r"^BRIDGE RENEWED %s " % a_id, 100, after=mark) is not None,
              "A renews its registration over C-HTTP")

        b_chat, hello = first_message(a_client, b_client)
        check(bridge.out.wait_for(r"^BRIDGE QUEUED %s %s direct_request$" % (b_id, a_id), 120)
              is not None, "the bridge holds B's frame for A, who has no libp2p connection")
        check(bridge.out.wait_for(r"^BRIDGE DRAINED %s [1-9]" % a_id, 60) is not None,
              "A drains it over C-HTTP")
        # B's row waits for a delivery receipt that only a mailbox would carry; A has the text.
        check(wait_for(lambda: bool(expect_ok(a_client, "list_contacts")), 30),
              "B's first message reaches A")

        lock_withdraws(bridge, a_client, a_id)
        quit_both(a, a_client, b, b_client)
    return check.exit_code()


def texts_of(client, chat_id):
    return [m.get("text") for m in
            (expect_ok(client, "get_chat_messages_page", {"chatId": chat_id, "limit": 100}) or [])]


def over_a_cut(binary, segment, bridge):
    with Programs(binary, "halvo-bridge-nat-") as programs:
        started = start_registered(programs, segment, bridge, False)
        if started is None:
            return check.exit_code() or 1
        a, a_client, a_id, b, b_client, b_id = started

        b_chat, hello = first_message(a_client, b_client)
        check(wait_for(lambda: message_status(b_client, b_chat, hello.get("message_id"))
                       in ("delivered", "read"), 120),
              "B's first message is delivered to A through the bridge")
        a_chat = accept_and_open(a_client)
        if check.failures:
            return check.exit_code()

        # Cut right after A's renewal, so that its registration outlives the cut by far.
        mark = bridge.out.count()
        check(bridge.out.wait_for(r"^BRIDGE RENEWED %s " % a_id, 75, after=mark) is not None,
              "A renews its registration")
        mark = bridge.out.count()
        segment.cut_libp2p("ra")
        # B's frame finds A's connection dead: the bridge loses it and holds the frame for A.
        expect_ok(b_client, "send_message", {"chatId": b_chat, "text": "during the cut"})
        check(bridge.out.wait_for(r"^DISCONNECTED %s$" % a_id, 60, after=mark) is not None,
              "the bridge sees A's connection go")
        check(bridge.out.wait_for(r"^BRIDGE QUEUED %s %s direct_request$" % (b_id, a_id), 30,
                                  after=mark) is not None,
              "the bridge holds B's frame for A meanwhile")
        segment.restore_libp2p("ra")

        # The moment A's new connection is up, B writes: these frames reach A before or while
        # A registers again, and A serves them.
        back = bridge.out.count()
        check(bridge.out.wait_for(r"^CONNECTED %s$" % a_id, 150, after=back) is not None,
              "A connects to the bridge again")
        burst = ["burst %d" % i for i in range(5)]
        for text in burst:
            expect_ok(b_client, "send_message", {"chatId": b_chat, "text": text})
        check(bridge.out.wait_for(r"^BRIDGE (REGISTERED|RENEWED) %s " % a_id, 60, after=back)
              is not None, "A registers again on the new connection")
        check(bridge.out.wait_for(r"^BRIDGE DRAINED %s [1-9]" % a_id, 60, after=mark) is not None,
              "A drains the frame the bridge held for it")
        wanted = ["during the cut"] + burst
        check(wait_for(lambda: all(t in texts_of(a_client, a_chat) for t in wanted), 120),
              "every message B wrote during and after the cut reaches A (%r)"
              % [t for t in wanted if t not in texts_of(a_client, a_chat)])
        check(bridge.out.wait_for(r"^BRIDGE DELIVERED %s %s direct_request$" % (b_id, a_id), 5,
                                  after=back) is not None,
              "the bridge delivers to A live on the new connection")
        refused = bridge.out.wait_for(r"^BRIDGE RECIPIENT REFUSED \S+ %s " % a_id, 0)
        check(refused is None, "A refused no frame the bridge delivered (%r)" % refused)

        # And the road still works the other way.
        after = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "A is back"})
        check(after is not None and wait_for(lambda: "A is back" in texts_of(b_client, b_chat),
                                             120), "A's message after the cut reaches B")
        quit_both(a, a_client, b, b_client)
    return check.exit_code()


def main(argv):
    sys.stdout.reconfigure(line_buffering=True)
    deadline = 0
    if len(argv) > 2 and argv[1] == "--deadline":
        deadline = int(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) < 2:
        print(__doc__)
        return 2
    missing = prerequisites()
    if missing:
        print("bridge_nat_e2e: %s; skipped" % missing)
        return SKIP
    only_fixture = argv[1] == "--fixture-only"
    mode = argv[2] if not only_fixture and len(argv) > 2 else "protocol"
    chttp = mode == "chttp"
    remove_leftovers()
    segment = Segment()
    work = tempfile.mkdtemp(prefix="halvo-bridge-nat-")
    bridge = None
    started = time.monotonic()
    try:
        end_on_signals(deadline)
        segment.make()
        bridge = Bridge(segment, os.path.join(work, "bridge.key"), chttp or only_fixture).start()
        print("PASS: the bridge listens on %s in %s" % (bridge.addr, segment.ns("br")))
        if only_fixture:
            return fixture_only(segment, bridge)
        runs = {"protocol": over_the_protocol, "chttp": over_chttp, "reconnect": over_a_cut}
        if mode not in runs:
            print(__doc__)
            return 2
        return runs[mode](argv[1], segment, bridge)
    except Interrupted as why:
        check(False, "the run ended early: %s" % why)
        return 1
    finally:
        signal.alarm(0)
        # No signal may cut the cleanup short.
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        if bridge:
            bridge.kill()
        segment.remove()
        shutil.rmtree(work, ignore_errors=True)
        print("bridge_nat_e2e: %.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
