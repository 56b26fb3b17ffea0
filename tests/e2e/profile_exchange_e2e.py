"""Profile cards and avatars between two real programs, each in its own network namespace on
TEST-NET and driven over its own loopback IPC WebSocket: A and B become verified contacts; A
sets a card and an avatar, and B's contact list shows both; A removes the avatar, and B's shows
none. No assertion is timed: the waits only bound how long the test looks.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    profile_exchange_e2e.py HALVO_BINARY
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (Programs, become_contacts, check, connect_to, expect_ok,  # noqa: E402
                          quit_programs, second_namespace, start_pair, wait_value)

WAIT = 30
ABOUT = "hello from Alice"

# A 16 x 16 JPEG (the picture of the command tests).
TINY_JPEG = (
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHB"
    "YWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgo"
    "KCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAAQABADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAw"
    "QFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkK"
    "FhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmq"
    "KjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEB"
    "AQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRob"
    "HBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOE"
    "hYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+P"
    "n6/9oADAMBAAIRAxEAPwCGyS3sZDb6LDYxyRXIKpomn/bJfLIJCmaY+Q4AK5K4OR0HIp+sbGnmXVhamezuRL5WtXzX"
    "UqJJj7tlFhoydyHCEgKOmORNexzSRrHqYu44tQtyqpreoRafbu6Yxi2jOyRVJQnBUknsSDS6UJbiGNdEWeRZ7dojBo"
    "uk/Z1VuxaW4/eIWzjdGTjbnAPU2fd/19y0+8NrKP8AX4+f9an/2Q==")


def contact_of_a(b_client):
    contacts = expect_ok(b_client, "list_contacts") or []
    return contacts[0] if contacts else {}


def main(binary):
    netns = second_namespace("profile_exchange_e2e")
    if netns is None:
        return 2
    with Programs(binary, "halvo-profile-exchange-") as programs:
        a, a_client, a_view, b, b_client, b_view = start_pair(programs, netns)
        if a_view is None or b_view is None:
            return 1
        become_contacts(a_client, b_client, lambda: connect_to(b_client, a, a_view), WAIT,
                        verify=True)

        expect_ok(a_client, "set_my_profile_extensions",
                  {"profileExtensions": {"about": {"value": ABOUT}}})
        expect_ok(a_client, "set_my_avatar_jpeg", {"jpegBase64": TINY_JPEG})

        def shows_card_and_avatar():
            contact = contact_of_a(b_client)
            card = json.dumps(contact.get("peer_profile_extensions"))
            if ABOUT in card and contact.get("peer_avatar_jpeg_base64"):
                return contact
            return None
        shown = wait_value(shows_card_and_avatar, WAIT)
        check(shown is not None, "B's contact list shows A's card and avatar")

        expect_ok(a_client, "clear_my_avatar")
        cleared = wait_value(
            lambda: (lambda c: c if c and not c.get("peer_avatar_jpeg_base64") else None)(
                contact_of_a(b_client)), WAIT)
        check(cleared is not None, "B's contact list shows no avatar of A once A removed it")
        check(cleared is not None and ABOUT in json.dumps(cleared.get("peer_profile_extensions")),
              "A's card stays shown")

        quit_programs((a, a_client), (b, b_client))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
