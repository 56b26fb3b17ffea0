"""Device sync between two real programs of one account, each in its own network namespace with
a private LAN link (netns_bench.sh --lan), driven over their loopback IPC WebSockets.

A1 makes the account and adds B as a contact; A2 joins the account by importing A1's backup in
link mode (its own node identity). Each then knows the other as an active own device (written
into its store, as pairing will). A1 writes 2000 messages to B; A2 syncs with A1 over a LAN
link slowed to 2 Mbit/s and is killed with SIGKILL on the log line of its first merged page,
with most pages still to come. Started again, A2 syncs once more: every one of the 2000
messages is on A2 exactly once (counts and ids), the second sync counts the ones the first had
merged as duplicates, and A2's push finds all of them on A1 already. A third sync applies
nothing anew. The chat cleared on A2 comes back from A1 by restore_chat_history. Last,
with A1's sync mode "nearby", a new message of A1 reaches A2 by itself once A2 connects again.

    device_sync_e2e.py HALVO_BINARY

Run by tests/netns/netns_bench.sh --lan as its program 1 (namespace 1, where A1 runs), with
`true` as program 2: A2 is started in namespace 2 with `ip netns exec`.
"""

import os
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, check, create_profile, expect_ok,  # noqa: E402
                          quic_address, second_namespace, wait_for, wait_value)

MESSAGES = 2000
BACKUP_PASSWORD = "a backup password"
# A2's log filter for the sync that is killed: its merged pages at debug, the rest at warn.
PAGE_LOG = "warn,halvo::p2p::device_sync=debug"
MERGED_PAGE = "device sync page merged"


def slow_link(on):
    """Slows what leaves this namespace on the LAN link to 2 Mbit/s (a token bucket, as this
    kernel has no delay qdisc), or takes the limit away; True when tc did it."""
    if on:
        command = ["tc", "qdisc", "replace", "dev", "lan0", "root", "tbf", "rate", "2mbit",
                   "burst", "32kb", "latency", "2s"]
    else:
        command = ["tc", "qdisc", "del", "dev", "lan0", "root"]
    return subprocess.run(command, check=False).returncode == 0


def wait_for_line(path, text, seconds):
    """Looks at the log file every few milliseconds until a line holds `text`; False when the
    time ran out first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path) as log:
                if any(text in line for line in log):
                    return True
        except OSError:
            pass
        time.sleep(0.005)
    return False


def database(folder):
    """The store of the data folder's profile: the one that holds an identity."""
    for root, _, files in os.walk(folder):
        if "halvo.sqlite3" not in files:
            continue
        path = os.path.join(root, "halvo.sqlite3")
        connection = sqlite3.connect(path, timeout=10)
        try:
            if connection.execute("SELECT COUNT(*) FROM identities").fetchone()[0] > 0:
                return path
        except sqlite3.Error:
            pass
        finally:
            connection.close()
    return None


def query(folder, sql, args=()):
    path = database(folder)
    if path is None:
        return None
    connection = sqlite3.connect(path, timeout=10)
    try:
        return connection.execute(sql, args).fetchone()
    finally:
        connection.close()


def execute(folder, sql, args=()):
    connection = sqlite3.connect(database(folder), timeout=10)
    try:
        connection.execute(sql, args)
        connection.commit()
    finally:
        connection.close()


def register_own_device(folder, account, device_id, peer_id):
    """Writes the other device into this store's list of the account's devices."""
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    execute(folder,
            "INSERT INTO account_devices(id, account_id, device_id, device_signing_public_key, "
            "device_peer_id, descriptor_version, descriptor_expires_at, registry_epoch, status, "
            "first_seen_at, last_seen_at) VALUES (?, ?, ?, 'key', ?, 2, "
            "'2099-01-01T00:00:00Z', 1, 'active', ?, ?)",
            (str(uuid.uuid4()), account, device_id, peer_id, now, now))


def stored_messages(folder):
    """The number of stored messages and of distinct message ids."""
    row = query(folder, "SELECT COUNT(*), COUNT(DISTINCT message_id) FROM messages")
    return tuple(row) if row else (0, 0)


def message_ids(folder):
    row = query(folder, "SELECT group_concat(message_id) FROM "
                        "(SELECT message_id FROM messages ORDER BY message_id)")
    return row[0] if row else None


def main(binary):
    netns = second_namespace("device_sync_e2e", lan=True)
    if netns is None:
        return 2
    with Programs(binary, "halvo-devsync-") as programs:
        a1 = programs.start("a1")
        b = programs.start("b")
        a1_client = a1.connect()
        b_client = b.connect()
        a1_view = create_profile(a1_client, "Alice")
        b_view = create_profile(b_client, "Bob")
        if a1_view is None or b_view is None:
            return 1
        invite = expect_ok(b_client, "generate_invite_string")
        contact = expect_ok(a1_client, "add_contact", {"inviteString": invite, "displayName": ""})
        chat = expect_ok(a1_client, "create_direct_chat", {"contactId": contact["local_id"]})
        b.kill()  # B only gave its invite: A1's messages wait in its outbox

        archive = expect_ok(a1_client, "serialize_backup",
                            {"backupPassword": BACKUP_PASSWORD, "backupKind": "full"})
        a2_folder = programs.folder("a2")
        a2 = programs.start("a2", netns=netns)
        a2_client = a2.connect()
        ok, value = a2_client.call("import_backup_bytes", {
            "b64": archive, "backupPassword": BACKUP_PASSWORD, "confirmOverwrite": True,
            "mode": "link"})
        check(ok, "A2 joins the account by a link import (%r)" % (value,))
        a2.kill()
        # This run of A2 logs its merged sync pages, which the first sync is killed on.
        log_path = os.path.join(programs.work, "a2-sync.log")
        a2 = programs.start("a2", netns=netns, env={"HALVO_LOG": PAGE_LOG}, log=log_path)
        a2_client = a2.connect()
        a2_view = expect_ok(a2_client, "unlock_profile", {"masterPassword": PASSWORD})
        check(a2_view is not None and a2_view["public_id"] == a1_view["public_id"]
              and a2_view["peer_id"] != a1_view["peer_id"],
              "A2 is the same account on a node of its own")
        if a2_view is None:
            return 1

        a1_folder = programs.folder("a1")
        account = query(a1_folder, "SELECT public_key FROM identities")[0]
        a1_device = query(a1_folder, "SELECT device_id FROM local_device")
        a2_device = query(a2_folder, "SELECT device_id FROM local_device")
        check(a1_device and a2_device and a1_device != a2_device,
              "each installation has a device of its own (%r, %r)" % (a1_device, a2_device))
        if not (a1_device and a2_device):
            return 1
        register_own_device(a1_folder, account, a2_device[0], a2_view["peer_id"])
        register_own_device(a2_folder, account, a1_device[0], a1_view["peer_id"])

        for i in range(MESSAGES):
            sent = expect_ok(a1_client, "send_message",
                             {"chatId": chat["id"], "text": "message %04d" % i,
                              "quotedMessageId": None})
            if sent is None:
                return 1
        check(stored_messages(a1_folder)[0] == MESSAGES, "A1 holds its %d messages" % MESSAGES)

        address = wait_value(lambda: quic_address(a1_client, os.environ["NETNS_LAN_ADDR"]), 10)
        check(address is not None, "A1 listens on its LAN address")

        def connect(client):
            ok, value = client.call("connect_peer",
                                    {"multiaddr": "%s/p2p/%s" % (address, a1_view["peer_id"])})
            check(ok, "A2 dials A1 over the LAN (%r)" % (value,))

        # The first sync, killed with SIGKILL while A2 merges the pages: A1's side of the LAN
        # link is slowed to about half a second a page, so that the kill at A2's first merged
        # page comes with most pages still to come.
        connect(a2_client)
        slowed = slow_link(True)
        check(slowed, "A1's LAN link is slowed for the first sync")
        answer = {}

        def sync_in_background():
            try:
                answer["value"] = a2_client.call("sync_own_device", {"deviceId": a1_device[0]})
            except Exception as error:  # the program is killed under the call
                answer["error"] = error

        thread = threading.Thread(target=sync_in_background, daemon=True)
        thread.start()
        merged = wait_for_line(log_path, MERGED_PAGE, 90)
        a2.kill()
        slow_link(False)
        thread.join(10)
        left = stored_messages(a2_folder)
        check(merged, "A2 logs its first merged page")
        check(0 < left[0] < MESSAGES,
              "A2 is killed mid-sync with %r of %d messages stored" % (left[0], MESSAGES))
        check("value" not in answer, "the killed sync did not answer (%r)" % (answer,))
        check(left[0] == left[1], "no message is stored twice after the kill")
        check(left[0] % 200 == 0, "the kill left whole pages only (%d)" % left[0])

        # Started again, the sync completes: each message once.
        a2 = programs.start("a2", netns=netns)
        a2_client = a2.connect()
        expect_ok(a2_client, "unlock_profile", {"masterPassword": PASSWORD})
        connect(a2_client)
        counters = expect_ok(a2_client, "sync_own_device", {"deviceId": a1_device[0]})
        check(counters is not None and counters["pulled_applied"] == MESSAGES - left[0]
              and counters["pulled_duplicate"] == left[0] and counters["pulled_deferred"] == 0,
              "the sync after the restart applies the rest (%r)" % (counters,))
        check(counters is not None and counters["pushed_applied"] == 0
              and counters["pushed_duplicate"] == MESSAGES,
              "A2's push finds every message on A1 already (%r)" % (counters,))
        after = stored_messages(a2_folder)
        check(after == (MESSAGES, MESSAGES), "A2 holds every message exactly once (%r)" % (after,))
        settled = query(a2_folder, "SELECT COUNT(*) FROM sync_applied_events")
        check(settled is not None and settled[0] == MESSAGES,
              "each event was applied once (%r)" % (settled,))
        check(message_ids(a1_folder) == message_ids(a2_folder),
              "A2 holds the same message ids as A1")

        again = expect_ok(a2_client, "sync_own_device", {"deviceId": a1_device[0]})
        check(again is not None and again["pulled_applied"] == 0
              and again["pulled_duplicate"] == MESSAGES and again["pushed_applied"] == 0,
              "a further sync applies nothing anew (%r)" % (again,))

        # A chat cleared on A2 comes back from A1 by a restore from the own devices.
        a2_chat = (expect_ok(a2_client, "list_chats") or [{}])[0].get("id")
        expect_ok(a2_client, "clear_chat_history", {"chatId": a2_chat})
        check(stored_messages(a2_folder)[0] == 0, "the chat is cleared on A2")
        restored = expect_ok(a2_client, "restore_chat_history", {"chatId": a2_chat})
        check(restored is not None and restored["devices_tried"] == 1
              and restored["devices_reached"] == 1 and restored["applied"] == MESSAGES,
              "restore_chat_history brings the cleared chat back from A1 (%r)" % (restored,))
        check(stored_messages(a2_folder) == (MESSAGES, MESSAGES)
              and message_ids(a1_folder) == message_ids(a2_folder),
              "each restored message once, the same ids as on A1")

        # The nearby sync: A1 syncs by itself when A2 connects over the LAN.
        expect_ok(a1_client, "set_device_sync_mode", {"mode": "nearby"})
        expect_ok(a1_client, "send_message", {"chatId": chat["id"], "text": "while you were away",
                                              "quotedMessageId": None})
        a2.kill()
        a2 = programs.start("a2", netns=netns)
        a2_client = a2.connect()
        expect_ok(a2_client, "unlock_profile", {"masterPassword": PASSWORD})
        connect(a2_client)
        check(wait_for(lambda: stored_messages(a2_folder)[0] == MESSAGES + 1, 30),
              "A1's nearby sync brings its new message to A2 without a command")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
