"""What the end-to-end tests share: the log of their checks, the calls they expect to succeed or
to fail, the programs a test starts in a work folder of its own (killed and removed at the end),
and two programs, A here and B in the second namespace of tests/netns/netns_bench.sh, that make
their profiles and become contacts.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

import halvo_ipc

PASSWORD = "correct horse battery"


class Checks:
    """A test's checks: a failed one prints a FAIL line and is kept for the exit code; a passed
    one prints a PASS line where the test's log lists them (show_passes)."""

    def __init__(self, show_passes=True):
        self.failures = []
        self.show_passes = show_passes

    def __call__(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAIL:", what)
        elif self.show_passes:
            print("PASS:", what)

    def exit_code(self, failed=None, passed=None):
        """1 after any failed check, with the line `failed` (given the count of failures), else
        0 with the line `passed`; either line is left out where it is None."""
        if self.failures:
            if failed is not None:
                print(failed % len(self.failures))
            return 1
        if passed is not None:
            print(passed)
        return 0


# The checks of the tests between programs in namespaces, whose logs list each passed check.
check = Checks()
FAILURES = check.failures


def expect_ok(client, cmd, args=None):
    """The value of a call that has to succeed; None (and a failed check) otherwise."""
    ok, value = client.call(cmd, args)
    if not ok:
        check(False, "%s should succeed, got %r" % (cmd, value))
        return None
    return value


def expect_code(client, cmd, args, code):
    ok, value = client.call(cmd, args)
    check(not ok and isinstance(value, dict) and value.get("code") == code,
          "%s answers %s (got %r)" % (cmd, code, value))


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.25)
    return condition()


def wait_value(produce, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = produce()
        if value is not None or time.monotonic() > deadline:
            return value
        time.sleep(0.2)


def create_profile(client, name):
    return expect_ok(client, "create_local_profile",
                     {"displayName": name, "masterPassword": PASSWORD, "uiLocale": "en"})


def second_namespace(test, lan=False):
    """The second namespace netns_bench.sh made (with --lan where `lan`), where B runs; None,
    after a line that tells how to run `test`, where the test runs outside the bench."""
    names = os.environ.get("NETNS_NAMES", "").split()
    if len(names) >= 2 and (not lan or os.environ.get("NETNS_LAN_ADDR")):
        return names[1]
    print("%s: run me under tests/netns/netns_bench.sh%s with two namespaces"
          % (test, " --lan" if lan else ""))
    return None


class Programs:
    """The programs a test starts, each on its own data folder in a new temporary work folder;
    leaving the `with` kills every one still running and removes the work folder."""

    def __init__(self, binary, prefix):
        self.binary = binary
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.started = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for program in self.started:
            program.kill()
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def folder(self, name):
        return os.path.join(self.work, name)

    def start(self, name, netns=None, env=None, log=None):
        """The program on the data folder `name`, in `netns` where given (here otherwise), with
        the variables `env` and its log appended to the file `log` where given."""
        program = halvo_ipc.Program(self.binary, self.folder(name), netns=netns, env=env, log=log)
        self.started.append(program)
        return program


def start_pair(programs, netns):
    """Starts A here and B in `netns` on the data folders "a" and "b", with the profiles Alice
    and Bob; returns A, its client and profile view, then B's (a view is None where its profile
    was not made)."""
    a = programs.start("a")
    b = programs.start("b", netns)
    a_client = a.connect()
    b_client = b.connect()
    a_view = create_profile(a_client, "Alice")
    b_view = create_profile(b_client, "Bob")
    return a, a_client, a_view, b, b_client, b_view


def quit_programs(*pairs):
    """Each (program, client) is told to quit: the call answers and the program exits with 0."""
    for program, client in pairs:
        ok, _ = client.call("quit_app")
        check(ok, "quit_app answers")
        check(program.wait() == 0, "the program exits with 0")


class Side:
    """One program and its client on the data folder `name`, started again there after a
    kill."""

    def __init__(self, programs, name, netns=None):
        self.programs, self.name, self.netns = programs, name, netns
        self.folder = programs.folder(name)
        self.start()

    def start(self):
        self.program = self.programs.start(self.name, self.netns)
        self.client = self.program.connect()

    def kill(self):
        self.program.process.kill()
        self.program.process.wait()

    def restart(self):
        """Kills the program, starts it again and unlocks its profile; False (and a failed
        check) where the unlock is refused."""
        self.kill()
        self.start()
        ok, value = self.client.call("unlock_profile", {"masterPassword": PASSWORD})
        if not ok:
            check(False, "%s unlocks after its restart (%r)" % (self.folder, value))
        return ok


def start_sides(programs, netns):
    """Starts A here and B in `netns` as sides on the data folders "a" and "b", with the
    profiles Alice and Bob; returns A and its profile view, then B's (a view is None where its
    profile was not made)."""
    a = Side(programs, "a")
    b = Side(programs, "b", netns)
    return a, create_profile(a.client, "Alice"), b, create_profile(b.client, "Bob")


def record_events(client):
    """Keeps the events the client receives between answers (the IPC client drops them)."""
    client.events = []

    def answer(call_id):
        while call_id not in client.pending:
            message = json.loads(client.receive())
            if "id" in message:
                client.pending[message["id"]] = message
            elif "event" in message:
                client.events.append(message)
        message = client.pending.pop(call_id)
        return message["ok"], message["value"] if message["ok"] else message["error"]

    client.answer = answer


def listening_port(pid, netns=None):
    """The TCP port the process listens on for every address of its namespace (`netns`, or this
    one)."""
    prefix = ["ip", "netns", "exec", netns] if netns else []
    out = subprocess.run(prefix + ["ss", "-Hltnp"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 6 and "pid=%d," % pid in line and fields[3].startswith("0.0.0.0:"):
            return int(fields[3].rsplit(":", 1)[1])
    return None


def wait_for_listen_address(client):
    """A's node listens on 0.0.0.0 in this namespace and publishes the interface addresses it
    listens on; waits until its TEST-NET address is among them."""
    def produce():
        ok, status = client.call("get_app_status")
        addresses = status.get("listen_addresses") if ok and isinstance(status, dict) else None
        mark = "/ip4/%s/tcp/" % os.environ["NETNS_ADDR"]
        found = [a for a in (addresses or []) if a.startswith(mark)]
        return found or None
    return wait_value(produce, 10)


def quic_address(client, ip):
    """The program's QUIC listen address on its interface with the address `ip`, as its status
    names it."""
    ok, status = client.call("get_app_status")
    addresses = (status.get("listen_addresses") or []) if ok and isinstance(status, dict) else []
    mark = "/ip4/%s/udp/" % ip
    for address in addresses:
        if address.startswith(mark) and address.endswith("/quic-v1"):
            return address
    return None


def connect_to(client, program, view):
    """B dials A by hand at A's TEST-NET address: A's node listens on 0.0.0.0 in this namespace
    on a port of its choosing."""
    port = wait_value(lambda: listening_port(program.process.pid), 10)
    check(port is not None, "A's node listens on TCP (port %r)" % (port,))
    ok, value = client.call("connect_peer", {
        "multiaddr": "/ip4/%s/tcp/%d/p2p/%s" % (os.environ["NETNS_ADDR"], port or 0,
                                                 view["peer_id"])})
    check(ok, "B connects to A (%r)" % (value,))


def lan_dialer(a_client, a_peer_id, b_client):
    """What dials A from B once over the LAN (netns_bench.sh --lan): a call of B's connect_peer
    at A's QUIC address on its LAN interface."""
    address = wait_value(lambda: quic_address(a_client, os.environ["NETNS_LAN_ADDR"]), 10)
    check(address is not None, "A listens on its LAN address")

    def dial():
        ok, value = b_client.call("connect_peer",
                                  {"multiaddr": "%s/p2p/%s" % (address, a_peer_id)})
        check(ok, "B dials A over the LAN (%r)" % (value,))

    return dial


def find_message(client, chat_id, message_id):
    ok, messages = client.call("get_chat_messages_page", {"chatId": chat_id, "limit": 200})
    if not ok:
        return None
    for message in messages:
        if message["message_id"] == message_id:
            return message
    return None


def become_contacts(a_client, b_client, dial, within, reached="B's first message reaches A",
                    verify=False):
    """B adds A from A's invite, opens the chat and writes first; dial() makes B's connection
    to A, and B's first message has to reach A within `within` seconds (the check `reached`).
    A accepts B, and with `verify` both mark the other verified. Returns B's contact record of
    A, A's chat id and B's chat id."""
    invite = expect_ok(a_client, "generate_invite_string")
    contact = expect_ok(b_client, "add_contact", {"inviteString": invite, "displayName": ""})
    b_chat = expect_ok(b_client, "create_direct_chat", {"contactId": contact["local_id"]})["id"]
    hello = expect_ok(b_client, "send_message", {"chatId": b_chat, "text": "hello"})
    dial()
    check(wait_for(lambda: find_message(b_client, b_chat, hello["message_id"])["status"]
                   in ("delivered", "read"), within), reached)
    a_contact = (expect_ok(a_client, "list_contacts") or [{}])[0]
    expect_ok(a_client, "accept_contact_request", {"contactId": a_contact.get("local_id")})
    if verify:
        expect_ok(a_client, "verify_contact", {"contactId": a_contact.get("local_id")})
        expect_ok(b_client, "verify_contact", {"contactId": contact["local_id"]})
    a_chat = expect_ok(a_client, "list_chats")[0]["id"]
    return contact, a_chat, b_chat


def befriend(client, other_client, other_view):
    """`client` adds the other side from its invite, verifies it and opens the direct chat."""
    invite = expect_ok(other_client, "generate_invite_string")
    contact = expect_ok(client, "add_contact", {"inviteString": invite, "displayName": ""})
    if contact is None:
        return None
    expect_ok(client, "verify_contact", {"contactId": contact["local_id"]})
    chat = expect_ok(client, "create_direct_chat", {"contactId": contact["local_id"]})
    check(contact["fingerprint"] == other_view["fingerprint"], "the contact is the other side")
    return chat["id"] if chat else None
