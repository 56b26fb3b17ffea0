"""A program whose only way out is an outbound proxy, between real programs in network
namespaces, once per kind of proxy: Debian's microsocks without and with a user name and
password (SOCKS5), and tinyproxy (HTTP CONNECT).

Namespaces (tests/netns/netns_bench.sh with four programs, this script as the first):
  1  192.0.2.11  this script and the contact B, a program with no proxy;
  2  192.0.2.12  the program A, whose nftables let nothing out but to the proxy's port:
                 every other packet is dropped, and counted when it goes to the TEST-NET peers,
                 over UDP there (QUIC, WebRTC), to DNS or to any other unicast address, IPv4 or
                 IPv6 (multicast is dropped uncounted); A has a default route, so that any
                 attempt shows;
  3  192.0.2.13  the helper node H (the helper-node fixture) with its HTTPS mailbox on port 443
                 as "helper.test", which also answers the proxy check's sites: their names and
                 their IPv4 literals (added to H's loopback) are signed by the run's test CA;
  4  192.0.2.14  the proxy, which resolves every name from a hosts file of its own (a mount
                 namespace) and reaches H and B.

A trusts only the test CA (HALVO_HELPER_CA_FILE). A's mailbox requests go to H's HTTPS endpoint
through the proxy. In the plain SOCKS5 run A also reaches H over libp2p through the proxy (and a
deposit may then take that road); in the others (SOCKS5 with a user name and password, and
tinyproxy) the proxy's namespace refuses H's libp2p port.

Checked: A's proxy check passes through the proxy and enabling it restarts A's node on the proxy
stack (its log says so); after a restart of A the locked program holds the network closed and
its unlock checks the proxy; A adds B from B's invite (which names a "/quic-v1" address) and its
message reaches B through the proxy, B's reply reaches A; with B stopped, A's next message is
kept in H's mailbox (over HTTPS, through the proxy) and B, started again, drains it;
get_proxy_status names the proxy, online; A never attempted a WebRTC session; the proxy's log
names the connections it made; the counters of A's dropped packets stay zero from the moment the
proxy is in use. Then the proxy is stopped and A restarted: its health is checking while locked,
down after the unlock, with a new outage, and A's message for B waits, sent nowhere around the
proxy (the counters stay zero).

    proxy_only_way_out_e2e.py HALVO_BINARY HELPER_FIXTURE_DIR socks5|socks5-auth|http
"""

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
import e2e_scaffold  # noqa: E402
from e2e_scaffold import (PASSWORD, Programs, create_profile, expect_ok,  # noqa: E402
                          find_message, listening_port, quic_address, wait_for, wait_value)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
B_ADDR, A_ADDR, H_ADDR, P_ADDR = "192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14"
USER, SECRET = "halvo", "s3cret pass:word"
# kind, port, credentials, mailbox road
MODES = {
    "socks5": ("socks5", 1080, None, "libp2p"),
    "socks5-auth": ("socks5", 1081, (USER, SECRET), "https"),
    "http": ("http_connect", 8888, None, "https"),
}
TABLE = "halvo_proxy_only"
COUNTERS = ("direct", "public_udp", "dns", "other")


STARTED = time.monotonic()


def check(condition, what):
    """The scaffold's check, with the seconds since the start in its line."""
    e2e_scaffold.check(condition, "%5.1f s  %s" % (time.monotonic() - STARTED, what))


check.exit_code = e2e_scaffold.check.exit_code


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, **kwargs)


def probe_sites():
    """The hosts of the program's proxy check sites, read from its source."""
    with open(os.path.join(SOURCE, "src", "api", "proxy_probe.cpp")) as source:
        return re.findall(r'"https://([^/"]+)/"', source.read())


class Lines:
    """A child's output lines, kept as they come (and copied to stderr with a tag)."""

    def __init__(self, process, tag, stream):
        self.process, self.lines = process, []
        threading.Thread(target=self._read, args=(stream, tag), daemon=True).start()

    def _read(self, stream, tag):
        for line in stream:
            self.lines.append(line.rstrip("\n"))
            sys.stderr.write("[%s] %s" % (tag, line))

    def find(self, pattern):
        return next((l for l in self.lines if re.search(pattern, l)), None)

    def wait(self, pattern, seconds):
        return wait_value(lambda: self.find(pattern), seconds)


def nft(netns, rules):
    return run("ip", "netns", "exec", netns, "nft", "-f", "-", input=rules).returncode == 0


def counters(netns):
    """Packets of each counter in A's table."""
    out = run("ip", "netns", "exec", netns, "nft", "-j", "list", "counters", "table", "inet",
              TABLE).stdout
    found = {}
    try:
        for item in json.loads(out)["nftables"]:
            if "counter" in item:
                found[item["counter"]["name"]] = item["counter"]["packets"]
    except (ValueError, KeyError):
        pass
    return found


def proxy_only_rules(port):
    return """table inet %s {
  counter direct {}
  counter public_udp {}
  counter dns {}
  counter other {}
  chain output {
    type filter hook output priority 0; policy drop;
    oif "lo" accept
    ip daddr %s tcp dport %d accept
    udp dport 53 counter name dns drop
    tcp dport 53 counter name dns drop
    ip daddr 192.0.2.0/24 meta l4proto udp counter name public_udp drop
    ip daddr 192.0.2.0/24 counter name direct drop
    ip daddr != 224.0.0.0/4 counter name other drop
    ip6 daddr != ff00::/8 counter name other drop
  }
}
""" % (TABLE, P_ADDR, port)


def start_proxy(mode, work, netns):
    kind, port, credentials, _ = MODES[mode]
    if kind == "socks5":
        command = ["microsocks", "-i", P_ADDR, "-p", str(port)]
        if credentials:
            command += ["-u", credentials[0], "-P", credentials[1]]
    else:
        conf = os.path.join(work, "tinyproxy.conf")
        with open(conf, "w") as out:
            # No ConnectPort line: CONNECT to any port (libp2p's as well as 443).
            out.write("Port %d\nListen %s\nTimeout 30\nAllow 192.0.2.0/24\nMaxClients 32\n"
                      "LogLevel Connect\n" % (port, P_ADDR))
        command = ["tinyproxy", "-d", "-c", conf]
    hosts = os.path.join(work, "proxy-hosts")
    wrapped = ["ip", "netns", "exec", netns, "unshare", "-m", "sh", "-c",
               'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + command
    process = subprocess.Popen(wrapped, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
    return process, Lines(process, "proxy", process.stdout)


def proxy_listens(netns, port):
    out = run("ip", "netns", "exec", netns, "ss", "-Hltn").stdout
    return ("%s:%d" % (P_ADDR, port)) in out


def helper_profile_db(folder, peer):
    """A's profile database that holds H (the data folder may hold an empty first profile)."""
    for path in glob.glob(os.path.join(folder, "**", "halvo.sqlite3"), recursive=True):
        con = sqlite3.connect(path, timeout=30)
        try:
            if con.execute("SELECT 1 FROM bootstrap_nodes WHERE peer_id = ?", (peer,)).fetchone():
                return path
        except sqlite3.Error:
            pass
        finally:
            con.close()
    return None


def describe_helper(db, peer, addrs):
    """H's record as a store-and-forward node, as a signed helper record says; the other stored
    helpers (the built-in ones, unreachable here) are blocked."""
    record = {"capabilities": ["store_and_forward"], "created_at": "2026-01-01T00:00:00Z",
              "expires_at": "2099-01-01T00:00:00Z",
              "mailbox_retention": {"max_message_blob_bytes": 65536,
                                    "max_pending_messages_per_recipient": 256,
                                    "message_ttl_seconds": 86400, "signal_ttl_seconds": 210},
              "multiaddrs": addrs, "node_name": "helper", "peer_id": peer,
              "record_type": "halvo_bootstrap_node", "record_version": 1, "turn_endpoints": []}
    con = sqlite3.connect(db, timeout=30)
    try:
        changed = con.execute("UPDATE bootstrap_nodes SET descriptor_json = ? WHERE peer_id = ?",
                              (json.dumps(record, separators=(",", ":")), peer)).rowcount
        con.execute("UPDATE bootstrap_nodes SET blocked_at = ? WHERE peer_id <> ?",
                    ("2026-01-01T00:00:00+00:00", peer))
        con.commit()
        return changed == 1
    finally:
        con.close()


def status_of(client):
    ok, status = client.call("get_proxy_status")
    return status if ok else {}


def main(binary, fixture, mode):
    names = os.environ.get("NETNS_NAMES", "").split()
    if len(names) < 4 or mode not in MODES:
        print("proxy_only_way_out_e2e: run me under tests/netns/netns_bench.sh with four "
              "namespaces and a mode of %s" % ", ".join(MODES))
        return 2
    for tool in ("microsocks", "tinyproxy", "nft", "openssl", "node"):
        if shutil.which(tool) is None:
            print("proxy_only_way_out_e2e: %s is missing (scripts/install-deps); skipped" % tool)
            return 77
    ns_a, ns_h, ns_p = names[1], names[2], names[3]
    children = []
    with Programs(binary, "halvo-proxy-e2e-") as programs:
        try:
            return scenario(programs, children, binary, fixture, mode, ns_a, ns_h, ns_p)
        finally:
            for child in children:
                if child.poll() is None:
                    child.terminate()
                    try:
                        child.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        child.kill()


def scenario(programs, children, binary, fixture, mode, ns_a, ns_h, ns_p):
    kind, port, credentials, road = MODES[mode]
    work = programs.work
    sites = probe_sites()
    check(len(sites) == 12, "the program's twelve check sites are read (%r)" % (sites,))
    literals = [s for s in sites if re.fullmatch(r"[0-9.]+", s)]
    names_only = [s for s in sites if s not in literals]
    san = ",".join(["DNS:helper.test"] + ["DNS:" + n for n in names_only]
                   + ["IP:" + ip for ip in literals])
    made = run("bash", os.path.join(SOURCE, "tests", "p2p", "data", "make_test_ca.sh"), work, san)
    if made.returncode != 0:
        check(False, "the test CA is made (%s)" % made.stderr)
        return 1
    with open(os.path.join(work, "proxy-hosts"), "w") as hosts:
        hosts.write("127.0.0.1 localhost\n%s helper.test\n" % H_ADDR)
        hosts.writelines("%s %s\n" % (H_ADDR, n) for n in names_only)

    # H answers the check sites' literals too; the proxy reaches them through H.
    for ip in literals:
        run("ip", "-n", ns_h, "addr", "add", ip + "/32", "dev", "lo")
        run("ip", "-n", ns_p, "route", "add", ip + "/32", "via", H_ADDR)
    if road == "https":
        check(nft(ns_p, "table inet halvo_no_libp2p_to_h {\n chain output {\n"
                        "  type filter hook output priority 0; policy accept;\n"
                        "  ip daddr %s tcp dport 4001 reject with tcp reset\n }\n}\n" % H_ADDR),
              "the proxy's namespace refuses H's libp2p port")
    check(run("ip", "-n", ns_a, "route", "add", "default", "via", P_ADDR).returncode == 0,
          "A has a default route")
    check(nft(ns_a, proxy_only_rules(port)), "A's namespace lets nothing out but to the proxy")

    env = dict(os.environ, HELPER_MAILBOX_HTTPS_PORT="443",
               HELPER_MAILBOX_HTTPS_KEY=os.path.join(work, "server.key"),
               HELPER_MAILBOX_HTTPS_CERT=os.path.join(work, "server.pem"))
    helper = subprocess.Popen(
        ["ip", "netns", "exec", ns_h, "node", "--import", "./polyfill.mjs", "helper_node.mjs",
         "/ip4/%s/tcp/4001" % H_ADDR], cwd=fixture, env=env, stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True)
    children.append(helper)
    h = Lines(helper, "H", helper.stdout)
    proxy, proxy_log = start_proxy(mode, work, ns_p)
    children.append(proxy)
    h_line = h.wait(r"^HELPER ", 30)
    check(h_line is not None and h.wait(r"^MAILBOX HTTPS 443", 10) is not None,
          "H listens with its HTTPS mailbox")
    check(wait_for(lambda: proxy_listens(ns_p, port), 10), "the proxy listens on port %d" % port)
    if h_line is None:
        return 1
    h_addr = h_line.split(" ", 1)[1]
    h_id = h_addr.split("/p2p/")[1]
    h_https = "/dns4/helper.test/tcp/443/wss/p2p/" + h_id

    a_env = {"HALVO_HELPER_CA_FILE": os.path.join(work, "ca.pem"), "HALVO_LOG": "info"}
    a_log = os.path.join(work, "a.log")
    b = programs.start("b")
    b_client = b.connect()
    a = programs.start("a", ns_a, env=a_env, log=a_log)
    a_client = a.connect()
    a_view = create_profile(a_client, "Alice")
    b_view = create_profile(b_client, "Bob")
    if a_view is None or b_view is None:
        return 1

    # The proxy is stored, checked against the sites through itself, and switched on.
    proxy_input = {"label": "the way out", "kind": kind, "host": P_ADDR, "port": port,
                   "username": credentials[0] if credentials else None,
                   "password": credentials[1] if credentials else None}
    listed = expect_ok(a_client, "add_proxy", {"input": proxy_input}) or [{}]
    proxy_id = listed[0].get("id")
    tested = expect_ok(a_client, "test_proxy", {"proxyId": proxy_id, "input": None}) or {}
    check(tested.get("ok") is True and tested.get("target_reached") is True,
          "A's proxy check gets through the proxy (%r)" % (tested,))
    enabled = expect_ok(a_client, "enable_proxy", {"proxyId": proxy_id}) or {}
    check(enabled.get("test", {}).get("ok") is True
          and enabled.get("status", {}).get("enabled") is True
          and enabled.get("status", {}).get("active_id") == proxy_id,
          "enable_proxy switches the proxy on (%r)" % (enabled,))
    # Before its proxy A went out directly; the counters saw it, so they count.
    before = counters(ns_a)
    check(sum(before.values()) > 0, "before the proxy, A's direct packets were dropped and "
          "counted (%r)" % (before,))
    time.sleep(1)
    run("ip", "netns", "exec", ns_a, "nft", "reset", "counters", "table", "inet", TABLE)
    check(wait_for(lambda: "building the swarm on the proxy transport stack" in open(a_log).read(),
                   10), "A's log: the node is rebuilt on the proxy stack")

    # A and B store H; A's record of H names its HTTPS mailbox too. A starts again (locked,
    # with proxies on) so that it loads H's record.
    for client, addrs in ((a_client, [h_addr, h_https]), (b_client, [h_addr])):
        for multiaddr in addrs:
            expect_ok(client, "add_bootstrap_node", {"multiaddr": multiaddr,
                                                     "trustLevel": "user_added"})
    ok, _ = a_client.call("quit_app")
    check(ok and a.wait() == 0, "A quits")
    a_db = helper_profile_db(programs.folder("a"), h_id)
    check(a_db is not None and describe_helper(a_db, h_id, [h_addr, h_https]),
          "A holds H as a store-and-forward node")
    a = programs.start("a", ns_a, env=a_env, log=a_log)
    a_client = a.connect()
    locked = status_of(a_client)
    check(locked.get("enabled") is True, "locked, A holds the network closed (%r)" % (locked,))
    expect_ok(a_client, "unlock_profile", {"masterPassword": PASSWORD})
    check(wait_for(lambda: status_of(a_client).get("health") == "online", 30),
          "after the unlock A's check finds the proxy online (%r)" % (status_of(a_client),))
    expect_ok(a_client, "notify_app_resumed")

    # A cannot dial B's QUIC address; A adds B from B's invite and writes, and dials B by hand
    # at its TCP address, through the proxy.
    b_quic = wait_value(lambda: quic_address(b_client, B_ADDR), 10)
    check(b_quic is not None, "B listens on QUIC (%r)" % (b_quic,))
    ok, answer = a_client.call("connect_peer", {"multiaddr": "%s/p2p/%s" % (b_quic,
                                                                          b_view["peer_id"])})
    check(not ok, "A refuses to dial B's /quic-v1 address (%r)" % (answer,))
    invite = expect_ok(b_client, "generate_invite_string")
    contact = expect_ok(a_client, "add_contact", {"inviteString": invite, "displayName": ""}) or {}
    a_chat = (expect_ok(a_client, "create_direct_chat",
                        {"contactId": contact.get("local_id")}) or {}).get("id")
    b_port = wait_value(lambda: listening_port(b.process.pid), 10)
    expect_ok(a_client, "connect_peer", {"multiaddr": "/ip4/%s/tcp/%d/p2p/%s"
                                         % (B_ADDR, b_port or 0, b_view["peer_id"])})
    hello = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "through the proxy"})
    check(hello is not None and wait_for(
        lambda: (find_message(a_client, a_chat, hello["message_id"]) or {}).get("status")
        in ("delivered", "read"), 20), "A's message reaches B through the proxy")
    check(h.find(r"^MAILBOX PUT message %s " % b_view["peer_id"]) is None,
          "directly, not by H's mailbox")
    b_contacts = expect_ok(b_client, "list_contacts") or [{}]
    expect_ok(b_client, "accept_contact_request", {"contactId": b_contacts[0].get("local_id")})
    b_chat = (expect_ok(b_client, "list_chats") or [{}])[0].get("id")
    reply = expect_ok(b_client, "send_message", {"chatId": b_chat, "text": "and back"}) or {}
    check(wait_for(lambda: find_message(a_client, a_chat, reply.get("message_id")) is not None,
                   30), "B's reply reaches A")

    # B stops: A's next message is kept in H's mailbox, through the proxy.
    ok, _ = b_client.call("quit_app")
    check(ok and b.wait() == 0, "B quits")
    kept = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "kept at H"}) or {}
    put = h.wait(r"^MAILBOX PUT message %s %s" % (b_view["peer_id"], kept.get("message_id")), 60)
    check(put is not None, "H keeps A's message for B in its mailbox")
    https = h.find(r"^HTTPS VERIFIED /mailbox %s$" % a_view["peer_id"])
    if road == "libp2p":
        # With A's libp2p connection to H up, the deposit may take the mailbox protocol rather
        # than HTTPS; either goes through the proxy (the counters below stay zero). The runs
        # whose proxy refuses H's libp2p port show the HTTPS road alone.
        check(https is not None or h.find(r"^CONNECTED %s$" % a_view["peer_id"]) is not None,
              "A's mailbox requests reach H, over HTTPS or libp2p")
    else:
        check(https is not None, "A's mailbox requests reach H's HTTPS endpoint")
    b = programs.start("b")
    b_client = b.connect()
    expect_ok(b_client, "unlock_profile", {"masterPassword": PASSWORD})
    expect_ok(b_client, "notify_app_resumed")
    check(wait_for(lambda: find_message(b_client, b_chat, kept.get("message_id")) is not None,
                   40), "B, started again, drains the message from H")

    if road == "libp2p":
        check(h.wait(r"^CONNECTED %s$" % a_view["peer_id"], 40) is not None,
              "A reaches H over libp2p too")
    status = status_of(a_client)
    check(status.get("enabled") is True and status.get("active_id") == proxy_id
          and status.get("active_label") == "the way out" and status.get("health") == "online",
          "get_proxy_status shows the proxy in use (%r)" % (status,))
    log = open(a_log).read()
    check("native webrtc ICE" not in log and "webrtc data-channel offer" not in log,
          "A attempted no WebRTC session")
    check(credentials is None or credentials[1] not in log, "A's log never shows the password")
    check(proxy_log.find(B_ADDR) is not None and proxy_log.find("helper.test") is not None,
          "the proxy's log names its connections to B and to helper.test")
    dropped = counters(ns_a)
    check(set(dropped) == set(COUNTERS) and not any(dropped.values()),
          "nothing left A around the proxy (%r)" % (dropped,))

    # The proxy stops; A starts again: checking while locked, down once its unlock's check
    # fails, and what A writes waits.
    proxy.kill()
    proxy.wait()
    outages = status.get("outage_id", 0)
    ok, _ = a_client.call("quit_app")
    check(ok and a.wait() == 0, "A quits")
    a = programs.start("a", ns_a, env=a_env, log=a_log)
    a_client = a.connect()
    check(status_of(a_client).get("health") == "checking",
          "with the proxy stopped, A starts with its health checking")
    expect_ok(a_client, "unlock_profile", {"masterPassword": PASSWORD})
    check(wait_for(lambda: status_of(a_client).get("health") == "down", 30),
          "then down (%r)" % (status_of(a_client),))
    down = status_of(a_client)
    check(down.get("last_error_code") == "proxy_unreachable"
          and down.get("outage_id", 0) > outages, "a new outage, the proxy unreachable")
    waiting = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "no way out"}) or {}
    expect_ok(a_client, "notify_app_resumed")
    time.sleep(5)
    check((find_message(a_client, a_chat, waiting.get("message_id")) or {}).get("status")
          not in ("delivered", "read"), "A's message waits while the proxy is down")
    check(find_message(b_client, b_chat, waiting.get("message_id")) is None,
          "and never reaches B")
    dropped = counters(ns_a)
    check(set(dropped) == set(COUNTERS) and not any(dropped.values()),
          "with the proxy down nothing left A around it (%r)" % (dropped,))
    helper.stdin.write("stop\n")
    helper.stdin.flush()
    return check.exit_code("%d checks failed", "proxy_only_way_out_e2e %s: all checks passed"
                           % mode)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
