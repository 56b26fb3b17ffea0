"""restart_app through the real program in a network namespace of its own (loopback only): the
program tears down and executes itself again in the same process with the same arguments, so
it serves the same data folder on the same address (port and token); a new page connection
reaches it and unlocks the same profile.

Needs root for the namespace; skipped with code 77 otherwise."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvo_ipc  # noqa: E402
from e2e_scaffold import PASSWORD, Checks  # noqa: E402

# This test's log lists only the failed checks.
check = Checks(show_passes=False)


class Urls:
    """Reads the program's output: each start prints its page URL; the rest goes to stderr."""

    def __init__(self, process):
        self.cond = threading.Condition()
        self.urls = []
        threading.Thread(target=self._read, args=(process,), daemon=True).start()

    def _read(self, process):
        for line in process.stdout:
            if line.startswith("http://127.0.0.1:"):
                with self.cond:
                    self.urls.append(line.strip())
                    self.cond.notify_all()
            else:
                sys.stderr.write(line)

    def nth(self, n, timeout=60):
        with self.cond:
            self.cond.wait_for(lambda: len(self.urls) > n, timeout=timeout)
            return self.urls[n] if len(self.urls) > n else None


def connect(netns, url):
    parsed = urllib.parse.urlparse(url)
    token = urllib.parse.parse_qs(parsed.query)["t"][0]
    return halvo_ipc.in_netns(netns, lambda: halvo_ipc.Client(parsed.port, token))


def main(binary):
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("restart_app_e2e: needs root and ip for its namespace; skipped")
        return 77
    netns = "halvo-restart-%d" % os.getpid()
    data_dir = tempfile.mkdtemp(prefix="halvo-e2e-")
    password = PASSWORD
    subprocess.run(["ip", "netns", "add", netns], check=True)
    process = None
    try:
        subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"], check=True)
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["HALVO_LOG"] = env.get("HALVO_LOG", "warn")
        process = subprocess.Popen(
            ["ip", "netns", "exec", netns, binary, "--halvo-serve", "--halvo-data-dir", data_dir],
            stdout=subprocess.PIPE, env=env, text=True)
        urls = Urls(process)
        first = urls.nth(0)
        check(first is not None, "the program prints its page URL")
        client = connect(netns, first)
        ok, view = client.call("create_local_profile",
                               {"displayName": "Alice", "masterPassword": password,
                                "uiLocale": "en"})
        check(ok, "create_local_profile: %r" % (view,))

        client.send_text('{"id":1000,"cmd":"restart_app","args":{}}')
        second = urls.nth(1)
        check(second is not None, "after restart_app the program prints a page URL again")
        check(process.poll() is None, "the same process goes on (it executed itself again)")
        # An open page keeps its address: the restarted program serves the same port and token.
        check(second == first, "the restarted program serves the same address: %r then %r" % (first, second))
        if second is not None:
            again = connect(netns, second)
            listed = again.call("list_local_profiles")
            check(listed[0] and any(p.get("display_name") == "Alice" for p in listed[1]),
                  "the same data folder after the restart: %r" % (listed,))
            unlocked = again.call("unlock_profile", {"masterPassword": password})
            check(unlocked[0] and unlocked[1]["fingerprint"] == view["fingerprint"],
                  "the same profile unlocks after the restart: %r" % (unlocked,))
            ok, _ = again.call("quit_app")
            check(ok, "quit_app after the restart")
            check(process.wait(timeout=30) == 0, "the restarted program quits with 0")
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        subprocess.run(["ip", "netns", "delete", netns], check=False)
        shutil.rmtree(data_dir, ignore_errors=True)
    return check.exit_code("%d failure(s)", "restart_app_e2e: ok")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
