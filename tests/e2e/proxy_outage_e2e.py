"""Messages written during an outage of the only way out arrive once it is back: between real
programs in network namespaces, with Debian's microsocks as A's outbound SOCKS5 proxy.

Namespaces (tests/netns/netns_bench.sh with four programs, this script as the first), as in
proxy_only_way_out_e2e.py:
  1  192.0.2.11  this script and the contact B, a program with no proxy;
  2  192.0.2.12  the program A, whose nftables let nothing out but to the proxy's port;
  3  192.0.2.13  the helper node H (the helper-node fixture): A's only helper, a
                 store-and-forward node A reaches over libp2p through the proxy, with its HTTPS
                 mailbox as "helper.test" (as the built-in helpers have one), which also
                 answers the proxy check's sites over HTTPS;
  4  192.0.2.14  the proxy, which reaches H and B.

A stores H (and blocks the built-in helpers), so its uplink is H's connection through the proxy:
with it up A may dial B's public-looking address. A and B meet as in a new user's first chat (A
adds B from B's invite, B accepts, neither verifies), and A's first message reaches B directly
through the proxy. Then the proxy stops, and with it A's connections to B and to H (A's uplink);
A writes COUNT messages; A's check of the proxy finds it down, and A's attempts park for want of
a route. The proxy starts again and A's check finds it online: A connects to H again at once,
and every message reaches B directly, once and in order, within 5 s of the health turning
online (measured from the answer of the check that turned it); none is left in H's mailbox,
which HTTPS reaches through the proxy before H's libp2p connection is back.
Nothing leaves A around the proxy from the moment it is in use (the nftables counters).

    proxy_outage_e2e.py HALVO_BINARY HELPER_FIXTURE_DIR

A_LOG_LEVEL in the environment sets A's log level (info by default).
"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy_only_way_out_e2e as proxied  # noqa: E402
from e2e_scaffold import (PASSWORD, Programs, check, create_profile, expect_ok,  # noqa: E402
                          find_message, listening_port, wait_for, wait_value)

MODE = "socks5"
COUNT = 15
BOUND_S = 5  # from the health turning online
AWAY_S = 20  # long enough for A's attempts to fail and park


def texts(client, chat_id):
    ok, messages = client.call("get_chat_messages", {"chatId": chat_id, "limit": 1000})
    return [m.get("text") for m in messages if (m.get("text") or "").startswith("outage-")] \
        if ok else []


def main(binary, fixture):
    names = os.environ.get("NETNS_NAMES", "").split()
    if len(names) < 4:
        print("proxy_outage_e2e: run me under tests/netns/netns_bench.sh with four namespaces")
        return 2
    for tool in ("microsocks", "nft", "openssl", "node"):
        if shutil.which(tool) is None:
            print("proxy_outage_e2e: %s is missing (scripts/install-deps); skipped" % tool)
            return 77
    children = []
    with Programs(binary, "halvo-proxy-outage-") as programs:
        try:
            return scenario(programs, children, fixture, names[1], names[2], names[3])
        finally:
            for child in children:
                if child.poll() is None:
                    child.terminate()
                    try:
                        child.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        child.kill()


def start_helper(work, fixture, ns_h, ns_p):
    """H with its HTTPS endpoint for the check sites (signed by the run's test CA), and its
    output lines; None when it does not come up."""
    sites = proxied.probe_sites()
    literals = [s for s in sites if re.fullmatch(r"[0-9.]+", s)]
    names_only = [s for s in sites if s not in literals]
    san = ",".join(["DNS:helper.test"] + ["DNS:" + n for n in names_only]
                   + ["IP:" + ip for ip in literals])
    made = proxied.run("bash", os.path.join(proxied.SOURCE, "tests", "p2p", "data",
                                            "make_test_ca.sh"), work, san)
    if made.returncode != 0:
        check(False, "the test CA is made (%s)" % made.stderr)
        return None
    with open(os.path.join(work, "proxy-hosts"), "w") as hosts:
        hosts.write("127.0.0.1 localhost\n%s helper.test\n" % proxied.H_ADDR)
        hosts.writelines("%s %s\n" % (proxied.H_ADDR, n) for n in names_only)
    for ip in literals:
        proxied.run("ip", "-n", ns_h, "addr", "add", ip + "/32", "dev", "lo")
        proxied.run("ip", "-n", ns_p, "route", "add", ip + "/32", "via", proxied.H_ADDR)
    env = dict(os.environ, HELPER_MAILBOX_HTTPS_PORT="443",
               HELPER_MAILBOX_HTTPS_KEY=os.path.join(work, "server.key"),
               HELPER_MAILBOX_HTTPS_CERT=os.path.join(work, "server.pem"))
    helper = subprocess.Popen(
        ["ip", "netns", "exec", ns_h, "node", "--import", "./polyfill.mjs", "helper_node.mjs",
         "/ip4/%s/tcp/4001" % proxied.H_ADDR], cwd=fixture, env=env, stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True)
    lines = proxied.Lines(helper, "H", helper.stdout)
    up = lines.wait(r"^HELPER ", 30) is not None and lines.wait(r"^MAILBOX HTTPS 443", 10)
    check(bool(up), "H answers the check sites over HTTPS")
    return (helper, lines) if up else None


def scenario(programs, children, fixture, ns_a, ns_h, ns_p):
    _, port, _, _ = proxied.MODES[MODE]
    work = programs.work
    started = start_helper(work, fixture, ns_h, ns_p)
    if started is None:
        return 1
    helper, h = started
    children.append(helper)
    h_addr = h.find(r"^HELPER ").split(" ", 1)[1]
    h_id = h_addr.split("/p2p/")[1]
    h_https = "/dns4/helper.test/tcp/443/wss/p2p/" + h_id
    check(proxied.run("ip", "-n", ns_a, "route", "add", "default", "via",
                      proxied.P_ADDR).returncode == 0, "A has a default route")
    check(proxied.nft(ns_a, proxied.proxy_only_rules(port)),
          "A's namespace lets nothing out but to the proxy")

    def start_proxy():
        process, _ = proxied.start_proxy(MODE, work, ns_p)
        children.append(process)
        check(wait_for(lambda: proxied.proxy_listens(ns_p, port), 10), "the proxy listens")
        return process

    proxy = start_proxy()
    a_log = os.path.join(work, "a.log")
    a_env = {"HALVO_HELPER_CA_FILE": os.path.join(work, "ca.pem"),
             "HALVO_LOG": os.environ.get("A_LOG_LEVEL", "info")}
    b = programs.start("b")
    b_client = b.connect()
    a = programs.start("a", ns_a, env=a_env, log=a_log)
    a_client = a.connect()
    b_view = create_profile(b_client, "Bob")
    a_view = create_profile(a_client, "Alice")
    if a_view is None or b_view is None:
        return 1
    a_peer = a_view["peer_id"]
    listed = expect_ok(a_client, "add_proxy", {"input": {
        "label": "the way out", "kind": "socks5", "host": proxied.P_ADDR, "port": port,
        "username": None, "password": None}}) or [{}]
    proxy_id = listed[0].get("id")
    enabled = expect_ok(a_client, "enable_proxy", {"proxyId": proxy_id}) or {}
    check(enabled.get("status", {}).get("enabled") is True, "A's proxy is on (%r)" % (enabled,))
    check(wait_for(lambda: proxied.status_of(a_client).get("health") == "online", 30),
          "A's proxy is online")

    # H becomes A's only helper: stored, then described as a store-and-forward node with the
    # built-in helpers blocked while A is quit; A starts again (locked, with its proxy on) so
    # that it loads H's record.
    for multiaddr in (h_addr, h_https):
        expect_ok(a_client, "add_bootstrap_node", {"multiaddr": multiaddr,
                                                   "trustLevel": "user_added"})
    ok, _ = a_client.call("quit_app")
    check(ok and a.wait() == 0, "A quits")
    a_db = proxied.helper_profile_db(programs.folder("a"), h_id)
    check(a_db is not None and proxied.describe_helper(a_db, h_id, [h_addr, h_https]),
          "A holds H as a store-and-forward node")
    a = programs.start("a", ns_a, env=a_env, log=a_log)
    a_client = a.connect()
    expect_ok(a_client, "unlock_profile", {"masterPassword": PASSWORD})
    check(wait_for(lambda: proxied.status_of(a_client).get("health") == "online", 30),
          "after the unlock A's check finds the proxy online")
    expect_ok(a_client, "notify_app_resumed")
    check(h.wait(r"^CONNECTED %s$" % a_peer, 40) is not None,
          "A reaches H over libp2p through the proxy")
    # Before its proxy A went out directly; from here on nothing may leave around it.
    time.sleep(1)
    proxied.run("ip", "netns", "exec", ns_a, "nft", "reset", "counters", "table", "inet",
                proxied.TABLE)

    invite = expect_ok(b_client, "generate_invite_string")
    contact = expect_ok(a_client, "add_contact", {"inviteString": invite, "displayName": ""}) or {}
    a_chat = (expect_ok(a_client, "create_direct_chat",
                        {"contactId": contact.get("local_id")}) or {}).get("id")
    b_port = wait_value(lambda: listening_port(b.process.pid), 10)
    expect_ok(a_client, "connect_peer", {"multiaddr": "/ip4/%s/tcp/%d/p2p/%s"
                                         % (proxied.B_ADDR, b_port or 0, b_view["peer_id"])})
    hello = expect_ok(a_client, "send_message", {"chatId": a_chat, "text": "hello"}) or {}
    check(wait_for(lambda: (find_message(a_client, a_chat, hello.get("message_id")) or {})
                   .get("status") in ("delivered", "read"), 30),
          "A's first message reaches B through the proxy")
    check(h.find(r"^MAILBOX PUT message %s " % b_view["peer_id"]) is None,
          "directly, not by H's mailbox")
    b_contacts = expect_ok(b_client, "list_contacts") or [{}]
    expect_ok(b_client, "accept_contact_request", {"contactId": b_contacts[0].get("local_id")})
    b_chat = (expect_ok(b_client, "list_chats") or [{}])[0].get("id")

    routes = [c.get("known_multiaddrs") for c in expect_ok(a_client, "list_contacts") or []]
    print("INFO: A's routes of B before the outage: %r" % (routes,))
    # The outage: the proxy stops and A's connections to B and to H with it; A writes meanwhile.
    mark = len(h.lines)
    proxy.kill()
    proxy.wait()
    check(wait_for(lambda: "DISCONNECTED %s" % a_peer in h.lines[mark:], 30),
          "A's uplink to H is lost")
    tested = expect_ok(a_client, "test_proxy", {"proxyId": proxy_id, "input": None}) or {}
    check(tested.get("ok") is False and proxied.status_of(a_client).get("health") == "down",
          "A's check finds the proxy down (%r)" % (tested,))
    sent = []
    for i in range(COUNT):
        text = "outage-%02d" % i
        if expect_ok(a_client, "send_message", {"chatId": a_chat, "text": text}) is not None:
            sent.append(text)
    check(wait_for(lambda: "outbox parked until strong network event" in open(a_log).read(),
                   AWAY_S), "A's attempts wait for the network")
    time.sleep(AWAY_S)
    check(not texts(b_client, b_chat), "nothing reaches B during the outage")

    start_proxy()
    tested = expect_ok(a_client, "test_proxy", {"proxyId": proxy_id, "input": None}) or {}
    online = time.monotonic()
    check(tested.get("ok") is True and proxied.status_of(a_client).get("health") == "online",
          "A's check finds the proxy online again (%r)" % (tested,))
    wait_for(lambda: set(sent) <= set(texts(b_client, b_chat)), 60)
    took = time.monotonic() - online
    got = texts(b_client, b_chat)
    print("INFO: B holds %d of %d messages %.1f s after the proxy turned online"
          % (len(set(got)), len(sent), took))
    check(len(sent) == COUNT and set(got) == set(sent) and took <= BOUND_S,
          "every message written during the outage reaches B within %d s of the proxy's "
          "return (%.1f s)" % (BOUND_S, took))
    check(got == sent, "each once, in order (%r)" % (got,))
    kept = [l for l in h.lines if l.startswith("MAILBOX PUT message %s " % b_view["peer_id"])]
    check(not kept, "none went to H's mailbox while B was reachable (%r)" % (kept,))
    dropped = proxied.counters(ns_a)
    check(not any(dropped.values()), "nothing left A around the proxy (%r)" % (dropped,))
    helper.stdin.write("stop\n")
    helper.stdin.flush()
    return check.exit_code("%d checks failed", "proxy_outage_e2e: all checks passed")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
