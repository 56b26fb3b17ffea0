"""An upload cut off in the program's GTK window, through the real program in its window under
Xvfb (gtk_window_remote, driven line by line), its page calling the program as the UI does.

The window's page begins a 40 MB upload with a caption, sends three 4 MiB pieces, goes on
sending, and reloads itself 0.4 s later. The partial file is gone from the upload folder at once
(long before any lock), and the new page finds the message in the chat as failed with its
caption, its file name and size; an upload the old page finished and one it aborted leave
nothing of the kind, and the new page's own upload goes as a message of its own. Then the new
page begins another upload and the window is closed as its close button does: the program
quits, and started again on the same data folder it shows that message as failed with its
caption, with no upload file left. Last, in a window opened again, the page's web process is
killed in the middle of a third upload: its partial file goes at once, and the message is in
the chat as failed, once.

Run by tests/netns/netns_bench.sh in a namespace of its own, where both programs run: B (on its
loopback back end) only gives A the invite that makes the chat.

    gtk_upload_cut_off_e2e.py HALVO_BINARY WINDOW_BINARY RUN_GTK_E2E_SCRIPT
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (PASSWORD, Programs, check, create_profile, expect_ok,  # noqa: E402
                          wait_for)
from upload_cut_off_e2e import (CAPTION, FILE_SIZE, PIECE, begin,  # noqa: E402
                                check_chat_after_cut, check_failed_message, finalize, messages,
                                upload_files)

# The page's calls, as the UI's transport makes them in the window.
CALL = ("const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.halvo"
        ".postMessage(JSON.stringify({ cmd, args })));\n")
# Sends pieces first..last-1 of an upload, each 4 MiB of one byte value, built in the page.
SEND_PIECES = ("const sendPieces = async (uploadId, first, last) => { for (let n = first; n < last;"
               " n++) { const reply = await call('append_attachment_upload', { uploadId, chunkB64:"
               " btoa(String.fromCharCode(n % 251).repeat(" + str(PIECE) + ")) });"
               " if (!reply.ok) return reply; } return { ok: true }; };\n")


class Window:
    """The program in its GTK window on `data_dir`; call() goes through the page as the UI's
    calls do, and run() runs the body of an async function in the page."""

    def __init__(self, run_gtk, binary, data_dir):
        env = dict(os.environ, HALVO_DATA_DIR=data_dir, NO_COLOR="1")
        env["HALVO_LOG"] = env.get("HALVO_LOG", "warn")
        self.process = subprocess.Popen([run_gtk, binary], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, text=True)
        self.next_id = 1
        self.replies = {}
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("remote "):
                reply = json.loads(line[len("remote "):])
                with self.changed:
                    self.replies[reply["id"]] = reply
                    self.changed.notify_all()
        with self.changed:
            self.replies[None] = None  # the window ended
            self.changed.notify_all()

    def _send(self, line, seconds):
        line_id = self.next_id
        self.next_id += 1
        line["id"] = line_id
        self.process.stdin.write(json.dumps(line) + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + seconds
        with self.changed:
            while line_id not in self.replies and None not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    return {"ok": False, "error": "no answer from the window"}
                self.changed.wait(left)
            return self.replies.pop(line_id, {"ok": False, "error": "the window ended"})

    def run(self, body, seconds=180):
        """(ok, value or error) of the async function `body` run in the page."""
        reply = self._send({"script": CALL + SEND_PIECES + body}, seconds)
        return reply["ok"], reply.get("value") if reply["ok"] else reply.get("error")

    def call(self, cmd, args=None):
        """(ok, value or error) of one call the page makes."""
        ok, reply = self.run("return await call(%s, %s);" % (json.dumps(cmd),
                                                             json.dumps(args or {})))
        if not ok:
            return False, reply
        return reply["ok"], reply.get("value") if reply["ok"] else reply.get("error")

    def ready(self):
        """Whether the program's page is shown and loaded (the view shows an empty document
        before it)."""
        ok, value = self.run("return location.href.startsWith('halvo://localhost/') && "
                             "document.readyState === 'complete' && "
                             "!!document.querySelector('#root main');", 30)
        return ok and value is True

    def page_token(self):
        """A mark set on the page shown now, which a new document does not carry."""
        ok, value = self.run("window.__uploadCutMark = window.__uploadCutMark || "
                             "String(Math.random()); return window.__uploadCutMark;", 30)
        return value if ok else None

    def close(self):
        return self._send({"close": True}, 30)["ok"]


def web_processes(pid):
    """The WebKit web processes (the page's renderers) below the process `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat_file:
                stat = stat_file.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = (int(stat[stat.rindex(")") + 2:].split()[1]), name)
    found, queue = [], [pid]
    while queue:
        parent_pid = queue.pop()
        for child, (parent, name) in parents.items():
            if parent == parent_pid:
                queue.append(child)
                if name.startswith("WebKitWebProces"):
                    found.append(child)
    return found


def main(binary, window_binary, run_gtk):
    with Programs(binary, "halvo-gtk-upload-cut-") as programs:
        windows = []

        def open_window():
            windows.append(Window(run_gtk, window_binary, programs.folder("a")))
            return windows[-1]

        try:
            return cut_off(programs, open_window)
        finally:
            for window in windows:
                if window.process.poll() is None:
                    window.process.kill()
                    window.process.wait()


def close_window(window, why):
    check(window.close(), "the window is asked to close " + why)
    try:
        code = window.process.wait(timeout=120)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, "the program quits with its window %s (%r)" % (why, code))


def file_names(client, chat_id):
    return sorted((m.get("attachment") or {}).get("file_name", "")
                  for m in messages(client, chat_id))


def cut_off(programs, open_window):
    b_client = programs.start("b").connect()
    folder = programs.folder("a")
    window = open_window()
    check(wait_for(window.ready, 120), "the window shows its page")
    if create_profile(window, "Alice") is None or create_profile(b_client, "Bob") is None:
        return 1
    invite = expect_ok(b_client, "generate_invite_string")
    contact = expect_ok(window, "add_contact", {"inviteString": invite, "displayName": ""})
    chat = expect_ok(window, "create_direct_chat", {"contactId": contact["local_id"]})["id"]

    # The first page finishes one small upload and aborts another before it goes.
    finished = begin(window, chat, "small.mp4", PIECE, "kept")
    check(window.run("return await sendPieces(%s, 0, 1);" % json.dumps(finished))[0],
          "the small upload's piece is sent")
    sent = finalize(window, finished, chat, "small.mp4", "kept")
    aborted = begin(window, chat, "dropped.mp4", PIECE, "dropped")
    window.run("return await sendPieces(%s, 0, 1);" % json.dumps(aborted))
    expect_ok(window, "abort_attachment_upload", {"uploadId": aborted})

    # The 40 MB upload: 12 MiB sent, then the page goes on sending and reloads 0.4 s later.
    cut = begin(window, chat, "holiday.mp4", FILE_SIZE, CAPTION)
    if sent is None or cut is None:
        return 1
    ok, value = window.run("return await sendPieces(%s, 0, 3);" % json.dumps(cut))
    check(ok and value == {"ok": True}, "the page sends 12 MiB of the file (%r)" % (value,))
    partial = [p for p in upload_files(folder) if os.path.basename(p) == cut]
    check(len(partial) == 1 and os.path.getsize(partial[0]) == 3 * PIECE,
          "12 MiB of the file wait in the upload folder (%r)" % (partial,))
    old_page = window.page_token()
    window.run("sendPieces(%s, 3, 9); setTimeout(() => location.reload(), 400); return null;"
               % json.dumps(cut))

    check(wait_for(lambda: upload_files(folder) == [], 60),
          "the partial file is removed once the page is reloaded (%r)" % upload_files(folder))
    check(wait_for(lambda: window.ready() and window.page_token() not in (None, old_page), 60),
          "the window shows a new page")
    failed = check_chat_after_cut(window, chat, sent)
    if failed is None:
        return check.exit_code()

    # The new page's own upload is not taken for the old page's: it goes.
    again = begin(window, chat, "holiday.mp4", PIECE, CAPTION)
    check(again is not None and window.run("return await sendPieces(%s, 0, 1);"
                                           % json.dumps(again))[0],
          "the new page sends the file again")
    resent = finalize(window, again, chat, "holiday.mp4", CAPTION)
    check(resent is not None and resent["message_id"] != failed["message_id"]
          and resent["status"] != "failed", "the file sent again is a new message")
    check(upload_files(folder) == [], "no upload file is left (%r)" % upload_files(folder))

    # An upload cut off by the window's close: the program quits, and its next run shows it.
    evening = begin(window, chat, "evening.mp4", FILE_SIZE, "the evening film")
    check(evening is not None and window.run("return await sendPieces(%s, 0, 2);"
                                             % json.dumps(evening))[0],
          "the page sends 8 MiB of another file")
    close_window(window, "mid-upload")
    check(upload_files(folder) == [], "no upload file is left after the close (%r)"
          % upload_files(folder))
    a = programs.start("a")
    a_client = a.connect()
    expect_ok(a_client, "unlock_profile", {"masterPassword": PASSWORD})
    check_failed_message(a_client, chat, "evening.mp4", FILE_SIZE, "the evening film")
    check(file_names(a_client, chat) == ["evening.mp4", "holiday.mp4", "holiday.mp4", "small.mp4"],
          "the chat holds every message once (%r)" % (file_names(a_client, chat),))
    expect_ok(a_client, "quit_app")
    check(a.wait() == 0, "the program on its loopback back end quits")

    # An upload cut off by the end of the page's web process (a crash): the window stays open
    # without its page.
    window = open_window()
    check(wait_for(window.ready, 120), "the window opens again")
    expect_ok(window, "unlock_profile", {"masterPassword": PASSWORD})
    crashed = begin(window, chat, "crashed.mp4", FILE_SIZE, "the crashed film")
    check(crashed is not None and window.run("return await sendPieces(%s, 0, 1);"
                                             % json.dumps(crashed))[0],
          "the page sends 4 MiB of a third file")
    renderers = web_processes(window.process.pid)
    check(renderers != [], "the page's web process is found")
    for pid in renderers:
        os.kill(pid, signal.SIGKILL)
    check(wait_for(lambda: upload_files(folder) == [], 60),
          "the partial file is removed once the page's web process ended (%r)"
          % upload_files(folder))
    close_window(window, "without its page")
    a = programs.start("a")
    a_client = a.connect()
    expect_ok(a_client, "unlock_profile", {"masterPassword": PASSWORD})
    check_failed_message(a_client, chat, "crashed.mp4", FILE_SIZE, "the crashed film")
    names = file_names(a_client, chat)
    check(names == ["crashed.mp4", "evening.mp4", "holiday.mp4", "holiday.mp4", "small.mp4"],
          "the crashed page's upload is one message (%r)" % (names,))
    return check.exit_code()

if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
