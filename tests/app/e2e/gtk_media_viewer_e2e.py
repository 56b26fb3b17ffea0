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
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "e2e"))
from attachment_e2e import (PASSWORD, attachment, become_contacts, exported_sha,  # noqa: E402
                            start_pair, upload)
from main_road_e2e import FAILURES, check, expect_ok, wait_for, wait_value  # noqa: E402


def main(binary, window_binary, run_gtk):
    names = os.environ.get("NETNS_NAMES", "").split()
    if len(names) < 2:
        print("gtk_media_viewer_e2e: run me under tests/netns/netns_bench.sh with two namespaces")
        return 2
    work = tempfile.mkdtemp(prefix="halvo-gtk-media-")
    programs = []
    try:
        video_path = os.path.join(work, "clip.webm")
        made = subprocess.run([window_binary, "--write-video", video_path], check=False)
        check(made.returncode == 0 and os.path.getsize(video_path) > 1000,
              "GStreamer wrote a WebM video")
        if FAILURES:
            return 1
        with open(video_path, "rb") as source:
            video_sha = base64.b64encode(hashlib.sha256(source.read()).digest()).decode()

        pair = start_pair(binary, work, names, programs)
        if pair is None:
            return 1
        a, a_client, a_view, b, b_client = pair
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
        for program, client in ((b, b_client), (a, a_client)):
            ok, _ = client.call("quit_app")
            check(ok and program.wait() == 0, "the program exits with 0")
        if FAILURES:
            return 1

        env = dict(os.environ, HALVO_MEDIA_DATA_DIR=os.path.join(work, "b"),
                   HALVO_MEDIA_PASSWORD=PASSWORD,
                   HALVO_MEDIA_SIZE=str(os.path.getsize(video_path)))
        window = subprocess.run([run_gtk, window_binary], env=env, check=False)
        check(window.returncode == 0, "B's window plays the video with its poster")
    finally:
        for program in programs:
            program.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
