"""A contact that is online shows as online to the person who has just added it: two real
programs on a LAN (netns_bench.sh --lan: private addresses, a multicast route, mDNS), each in
its own network namespace, driven only over their loopback IPC WebSockets.

- A adds B from B's invite (one that names B's LAN address, as it does once B's node listens)
  while B knows nothing of A (B has not accepted anything): A's contact list calls B online, and
  A's page hears "chat-transport-changed" for B, which is what makes it read the list again,
  without anyone writing or answering.
- B then adds A from A's invite, while the two are connected already: B's list calls A online
  from the start.
- B quits: A's list no longer calls B online.

    added_contact_presence_e2e.py HALVO_BINARY

Run by tests/netns/netns_bench.sh --lan as its program 1 (namespace 1, where A runs), with
`true` as program 2: B is started in namespace 2 with `ip netns exec`.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (Programs, check, expect_ok, record_events,  # noqa: E402
                          second_namespace, start_pair, wait_for, wait_value)

# Generous: the dial to a program on the same LAN takes well under a second.
ONLINE_WITHIN_S = 20


def presence_of(client, peer_id):
    """(presence_status, presence_label) of the contact with `peer_id` in the client's list."""
    for contact in expect_ok(client, "list_contacts") or []:
        if contact.get("peer_id") == peer_id:
            return contact.get("presence_status"), contact.get("presence_label")
    return None, None


def lan_invite(inviter, reader):
    """The inviter's invite once it names a route on the private LAN (10.213.0.0/24 of
    netns_bench.sh --lan), as `reader` parses it; None after the wait."""
    def produce():
        invite = expect_ok(inviter, "generate_invite_string")
        card = expect_ok(reader, "parse_invite_string", {"inviteString": invite}) or {}
        routes = [r for r in card.get("multiaddrs") or [] if r.startswith("/ip4/10.213.0.")]
        return invite if routes else None
    return wait_value(produce, 20)


def transport_events_for(client, peer_id):
    return [e for e in client.events
            if e.get("event") == "chat-transport-changed"
            and peer_id in str(e.get("payload", ""))]


def main(binary):
    netns = second_namespace("added_contact_presence_e2e", lan=True)
    if netns is None:
        return 2
    with Programs(binary, "halvo-presence-") as programs:
        _, a_client, a_view, b, b_client, b_view = start_pair(programs, netns)
        if a_view is None or b_view is None:
            return 1
        record_events(a_client)

        # A adds B; B has never heard of A.
        invite = lan_invite(b_client, a_client)
        check(invite is not None, "B's invite names its LAN address")
        added = expect_ok(a_client, "add_contact", {"inviteString": invite, "displayName": ""})
        check(added is not None and added.get("peer_id") == b_view["peer_id"],
              "A's new contact is B")
        online = wait_for(lambda: presence_of(a_client, b_view["peer_id"])[0] == "online",
                          ONLINE_WITHIN_S)
        print("INFO: A's list shows B as %r" % (presence_of(a_client, b_view["peer_id"]),))
        check(online, "A's list calls B online within %d s of adding it" % ONLINE_WITHIN_S)
        check(bool(transport_events_for(a_client, b_view["peer_id"])),
              "A's page hears chat-transport-changed for B (got %r)"
              % [e.get("event") for e in a_client.events])
        contacts_of_b = expect_ok(b_client, "list_contacts") or []
        check(all(c.get("peer_id") != a_view["peer_id"] for c in contacts_of_b),
              "B has no contact of A: nobody answered A")

        # B adds A while the two are connected: online from the first list.
        invite = expect_ok(a_client, "generate_invite_string")
        expect_ok(b_client, "add_contact", {"inviteString": invite, "displayName": ""})
        status = presence_of(b_client, a_view["peer_id"])
        print("INFO: B's list shows A as %r" % (status,))
        check(status[0] == "online", "B's list calls A online as soon as it is added")

        # B goes: A no longer calls it online.
        ok, _ = b_client.call("quit_app")
        check(ok, "B's quit_app answers")
        b.wait()
        gone = wait_for(lambda: presence_of(a_client, b_view["peer_id"])[0] != "online",
                        ONLINE_WITHIN_S)
        check(gone, "A's list no longer calls B online once B quit (%r)"
              % (presence_of(a_client, b_view["peer_id"]),))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
