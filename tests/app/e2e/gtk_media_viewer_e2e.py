"""A video received by a real program, then played in that program's GTK window.

A and B run as two real programs in their own network namespaces, driven over their loopback
IPC WebSockets: they become contacts, A uploads a short WebM and sends it, B (which asks before
taking media) accepts it, and B's copy has the manifest's SHA-256. B then quits and its data
folder opens in the GTK window under Xvfb (app_gtk_media_e2e), which unlocks, shows the poster
and plays the video in the media viewer.

Run by tests/netns/netns_bench.sh as its program 1 (namespace 1, where A runs), with `true` as
program 2: B is started in namespace 2 with `ip netns exec`.

    gtk_media_viewer_e2e.py HALVO_BINARY WINDOW_BINARY RUN_GTK_E2E_SCRIPT
"""

import base64
import hashlib
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "e2e"))
from attachment_e2e import attachment, become_contacts, exported_sha, upload  # noqa: E402
from e2e_scaffold import (FAILURES, PASSWORD, Programs, check, expect_ok,  # noqa: E402
                          quit_programs, second_namespace, start_pair, wait_for, wait_value)


def main(binary, window_binary, run_gtk):
    netns = second_namespace("gtk_media_viewer_e2e")
    if netns is None:
        return 2
    with Programs(binary, "halvo-gtk-media-") as programs:
        work = programs.work
        video_path = os.path.join(work, "clip.webm")
        made = subprocess.run([window_binary, "--write-video", video_path], check=False)
        check(made.returncode == 0 and os.path.getsize(video_path) > 1000,
              "GStreamer wrote a WebM video")
        if FAILURES:
            return 1
        with open(video_path, "rb") as source:
            video_sha = base64.b64encode(hashlib.sha256(source.read()).digest()).decode()

        a, a_client, a_view, b, b_client, b_view = start_pair(programs, netns)
        if a_view is None or b_view is None:
            return 1
        _, a_chat, b_chat = become_contacts(a, a_client, a_view, b_client)
        expect_ok(b_client, "set_attachment_receive_settings", {"media": False, "other": False})

        sent = upload(a_client, video_path, a_chat, "clip.webm", "video/webm")
        if sent is None:
            return 1
        offer = wait_value(lambda: attachment(b_client, b_chat, sent["message_id"]), 40)
        check(offer is not None and offer["receiver_decision"] == "awaiting",
              "B's message offers the video (%r)" % (offer,))
        if offer is None:
            return 1
        expect_ok(b_client, "accept_attachment",
                  {"messageId": sent["message_id"], "transferId": offer["transfer_id"]})
        check(wait_for(lambda: attachment(b_client, b_chat, sent["message_id"])["status"]
                       == "available", 120), "the video transfer completes on B")
        check(exported_sha(b_client, offer["id"]) == video_sha,
              "B's copy has the manifest's SHA-256")
        quit_programs((b, b_client), (a, a_client))
        if FAILURES:
            return 1

        env = dict(os.environ, HALVO_MEDIA_DATA_DIR=os.path.join(work, "b"),
                   HALVO_MEDIA_PASSWORD=PASSWORD,
                   HALVO_MEDIA_SIZE=str(os.path.getsize(video_path)))
        window = subprocess.run([run_gtk, window_binary], env=env, check=False)
        check(window.returncode == 0, "B's window plays the video with its poster")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
