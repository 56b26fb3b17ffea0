"""300 messages to a contact that takes them at its own pace: two real programs on a LAN
(netns_bench.sh --lan), each in its own network namespace, driven only over their loopback IPC
WebSockets. B adds A from A's invite and A accepts, as in a new user's first chat; B never
marks A verified, so B lets A's envelopes through at 60 a minute and refuses the rest as
"rate_limited" ("not now").

A writes 300 messages at once. Every one has to reach B, none twice, in the order written (B's
received times follow the order A wrote them in). Meanwhile A waits without spinning: its CPU
(utime + stime from /proc/<pid>/stat) over the wait stays under 5 % of one core, and its log at
the default level (info) grows by less than LOG_BYTES_PER_MINUTE a minute, repeated refusal
lines being folded into one line a minute with a count.

    rate_limited_contact_e2e.py HALVO_BINARY [LOG_FOLDER]

Run by tests/netns/netns_bench.sh --lan as its program 1 (namespace 1, where A runs), with
`true` as program 2: B is started in namespace 2 with `ip netns exec`.
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import (Programs, check, create_profile, expect_ok,  # noqa: E402
                          second_namespace, wait_for)
import e2e_scaffold  # noqa: E402

COUNT = 300
# B takes 60 a minute from A, so 300 take about five minutes; the wait allows twice that.
DELIVERY_LIMIT_S = 660
CPU_SHARE_LIMIT = 0.05
LOG_BYTES_PER_MINUTE = 1024 * 1024
LOG = {"HALVO_LOG": "info"}


def cpu_seconds(pid):
    """utime + stime of the process, in seconds."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def log_size(path):
    with open(path, "rb") as log:
        data = log.read()
    return len(data), data.count(b"\n")


def received(client, chat_id):
    ok, messages = client.call("get_chat_messages", {"chatId": chat_id, "limit": 1000})
    return [m for m in messages if (m.get("text") or "").startswith("burst-")] if ok else []


def become_contacts(a, a_view, b_client):
    dial = e2e_scaffold.lan_dialer(a.client, a_view["peer_id"], b_client)
    _, a_chat, b_chat = e2e_scaffold.become_contacts(a.client, b_client, dial, 60)
    contacts = expect_ok(b_client, "list_contacts") or [{}]
    check(contacts[0].get("trust_status") != "verified", "B has not verified A")
    return a_chat, b_chat


class Sender:
    def __init__(self, programs, log):
        self.program = programs.start("a", env=LOG, log=log)
        self.client = self.program.connect()


def main(binary, logs):
    netns = second_namespace("rate_limited_contact_e2e", lan=True)
    if netns is None:
        return 2
    keep = logs is not None
    logs = logs or tempfile.mkdtemp(prefix="halvo-rate-logs-")
    os.makedirs(logs, exist_ok=True)
    a_log = os.path.join(logs, "a.log")
    try:
        with Programs(binary, "halvo-rate-") as programs:
            a = Sender(programs, a_log)
            b = programs.start("b", netns, env=LOG, log=os.path.join(logs, "b.log"))
            b_client = b.connect()
            a_view = create_profile(a.client, "Alice")
            if a_view is None or create_profile(b_client, "Bob") is None:
                return 1
            a_chat, b_chat = become_contacts(a, a_view, b_client)
            sent = []
            for i in range(COUNT):
                text = "burst-%03d" % i
                ok, value = a.client.call("send_message", {"chatId": a_chat, "text": text})
                if not ok:
                    check(False, "A writes %s (%r)" % (text, value))
                    break
                sent.append(text)
            check(len(sent) == COUNT, "A writes %d messages" % COUNT)
            # The wait is measured from here: the writes themselves are not what is bounded.
            cpu_from = cpu_seconds(a.program.process.pid)
            bytes_from, lines_from = log_size(a_log)
            since = time.monotonic()
            wait_for(lambda: len(received(b_client, b_chat)) >= COUNT, DELIVERY_LIMIT_S)
            took = time.monotonic() - since
            cpu = cpu_seconds(a.program.process.pid) - cpu_from
            bytes_to, lines_to = log_size(a_log)
            got = received(b_client, b_chat)
            texts = [m["text"] for m in got]
            minutes = max(took / 60.0, 1.0)
            share = cpu / took if took > 0 else 0.0
            grown = (bytes_to - bytes_from) / minutes
            print("INFO: B holds %d of %d after %.0f s; A's CPU %.2f s (%.1f %% of a core), "
                  "log %.0f bytes and %.0f lines a minute"
                  % (len(set(texts)), COUNT, took, cpu, 100 * share, grown,
                     (lines_to - lines_from) / minutes))
            check(set(texts) == set(sent), "every message reaches B (%d of %d)"
                  % (len(set(texts)), COUNT))
            check(len(texts) == len(set(texts)), "no message is stored twice")
            order = [m["text"] for m in sorted(got, key=lambda m: (m.get("received_at") or "",
                                                                    m["text"]))]
            check(order == sorted(texts), "B received them in the order A wrote them")
            check(share < CPU_SHARE_LIMIT, "A's CPU while it waits stays under %d %% of a core "
                  "(%.1f %%)" % (100 * CPU_SHARE_LIMIT, 100 * share))
            check(grown < LOG_BYTES_PER_MINUTE, "A's log grows by less than %d bytes a minute "
                  "(%.0f)" % (LOG_BYTES_PER_MINUTE, grown))
    finally:
        if not keep:
            shutil.rmtree(logs, ignore_errors=True)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
