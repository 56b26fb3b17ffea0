"""Pairing a second device of one account, between two real programs in two network namespaces,
driven over their loopback IPC WebSockets.

A1 holds the account; A2 starts on a fresh data folder, takes A1's backup in link mode and
unlocks it as the same account on a device of its own. A contact invite is refused as no
pairing code. A1 shows a pairing code; a copy with another key is refused with a mismatch; the
code itself links the devices, and both list each other; the same code used again is refused.
A second code is tried ten times with wrong keys and then refuses its right key too.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A1 runs), with `true`
as program 2: A2 is started in namespace 2 with `ip netns exec`.

    device_pairing_e2e.py HALVO_BINARY
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, check, connect_to, create_profile,  # noqa: E402
                          expect_code, expect_ok, quit_programs, second_namespace,
                          wait_for_listen_address)

BACKUP_PASSWORD = "a backup password"
PREFIX = "halvo-pair:1:"


def with_other_key(code, n):
    """The code with its key replaced by another of the same form."""
    record = json.loads(base64.b64decode(code[len(PREFIX):]))
    record["psk_b64"] = base64.b64encode(bytes([n]) * 32).decode()
    text = json.dumps(record, separators=(",", ":")).encode()
    return PREFIX + base64.b64encode(text).decode()


def rejected(client, code, reason, what):
    ok, value = client.call("complete_device_pairing", {"code": code})
    check(not ok and isinstance(value, dict) and value.get("code") == "pairing_rejected"
          and value.get("message") == reason, "%s is refused with %s (got %r)" % (what, reason, value))


def peers_listed(client):
    devices = expect_ok(client, "list_own_devices") or []
    return [d["device_peer_id"] for d in devices if not d.get("is_current")]


def main(binary):
    netns = second_namespace("device_pairing_e2e")
    if netns is None:
        return 2
    with Programs(binary, "halvo-device-pairing-") as programs:
        a1 = programs.start("a1")
        a1_client = a1.connect()
        a1_view = create_profile(a1_client, "Alice")
        if a1_view is None:
            return 1
        wait_for_listen_address(a1_client)
        archive = expect_ok(a1_client, "serialize_backup",
                            {"backupPassword": BACKUP_PASSWORD, "backupKind": "full"})

        # A2 joins the account from the backup, in link mode, and is its own device.
        joining = programs.start("a2", netns)
        ok, value = joining.connect().call("import_backup_bytes", {
            "b64": archive, "backupPassword": BACKUP_PASSWORD, "confirmOverwrite": True,
            "mode": "link"})
        check(ok, "A2 takes A1's backup in link mode (%r)" % (value,))
        joining.kill()
        a2 = programs.start("a2", netns)
        a2_client = a2.connect()
        a2_view = expect_ok(a2_client, "unlock_profile", {"masterPassword": PASSWORD})
        if a2_view is None:
            return 1
        check(a2_view["public_id"] == a1_view["public_id"] and a2_view["peer_id"] != a1_view["peer_id"],
              "A2 is the same account on a node of its own")

        rejected(a2_client, "halvo-invite:3:not-a-pairing-code", "invalid_pairing_code",
                 "a contact invite")

        pairing = expect_ok(a1_client, "begin_device_pairing")
        if pairing is None:
            return 1
        connect_to(a2_client, a1, a1_view)
        rejected(a2_client, with_other_key(pairing["code"], 1), "pairing_mismatch",
                 "the code with another key")
        ok, value = a2_client.call("complete_device_pairing", {"code": pairing["code"]})
        check(ok and value is None, "A2 links with A1's code (%r)" % (value,))
        check(a2_view["peer_id"] in peers_listed(a1_client), "A1 lists A2")
        check(a1_view["peer_id"] in peers_listed(a2_client), "A2 lists A1")
        rejected(a2_client, pairing["code"], "no_active_pairing", "the code used again")

        second = expect_ok(a1_client, "begin_device_pairing")
        if second is None:
            return 1
        for n in range(10):
            rejected(a2_client, with_other_key(second["code"], 10 + n), "pairing_mismatch",
                     "wrong key %d" % (n + 1))
        rejected(a2_client, second["code"], "no_active_pairing",
                 "the right key after ten wrong ones")

        quit_programs((a1, a1_client), (a2, a2_client))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
