"""The attachment transfer benchmark, one run in network namespaces: a file of HALVO_BENCH_MIB
MiB (1024 by default) from program A to program B (B accepts automatically), timed from the
finalised upload to B's complete copy, beside floors measured in the same run between the same
namespaces and on the same disk:
- the link: one bare Yamux stream of our libp2p stack (attachment_stream_driver);
- the chunk flight's shape over that stack with nothing of the program on top: as many requests
  as the file has chunks, each of the size of a chunk's request (its ciphertext in base64),
  kChunksInFlight at a time, each on a stream of its own (attachment_stream_driver requests),
  given in MB/s of file bytes they carry;
- the same flight through the request-response layer of that stack, as the node sends and
  answers chunks but with nothing of the program behind it (attachment_stream_driver
  rr-requests against rr-sink: the same requests on the file-transfer protocol, each answered
  with a short answer from a blocking pool, both swarms on two threads as the node's), in MB/s
  of file bytes too, measured before the transfer and again right after it (the goal is taken
  against the mean of the two);
- the disk: the file's size written in 4 MiB pieces into the directory B keeps its data in and
  made durable with fsync, which B must do with the assembled file before it is available;
- the store's chunk assembly rate (storage_bench's BM_AssembleFromChunks on 256 MiB).
Prints the figures, the ratio to the link, the bare stream, the ratios to the other floors beside
it, the ratio to the smaller of the request-response flight and the disk (goal at least 0.9), the
rate between the first and the last chunk stored (STEADY: the stream without its start), and
the peak resident memory of both programs during the transfer (goal under 200 MB each), and
how long their threads waited in the run queue for a CPU beside how long they ran (CPU_WAIT: on
a shared machine that wait moves the transfer's figure, and the flight's, from run to run).
HALVO_BENCH_PROBE runs a command on both programs during the transfer (start_probe).

    attachment_bench.py HALVO STREAM_DRIVER STORAGE_BENCH    (under tests/netns/netns_bench.sh)
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests", "e2e"))
import halvo_ipc  # noqa: E402
from attachment_e2e import attachment, find_message, make_file, upload  # noqa: E402
from main_road_e2e import connect_to, create_profile, expect_ok, wait_for, FAILURES  # noqa: E402


def against_sink(driver, names, addrs, mode, args, tag, sink_mode="sink"):
    """Runs `driver mode <sink address> args...` against `driver sink_mode` in B's namespace; the
    figure it prints after `tag`."""
    sink = subprocess.Popen(["ip", "netns", "exec", names[1], driver, sink_mode,
                             "/ip4/%s/tcp/0" % addrs[1]], stdout=subprocess.PIPE, text=True)
    try:
        line = sink.stdout.readline().split()
        if len(line) != 2 or line[0] != "LISTEN":
            raise RuntimeError("no LISTEN line from the stream sink: %r" % line)
        out = subprocess.run([driver, mode, line[1]] + [str(a) for a in args],
                             capture_output=True, text=True, timeout=300).stdout.split()
        if len(out) != 2 or out[0] != tag:
            raise RuntimeError("no %s line from the stream source: %r" % (tag, out))
        return float(out[1])
    finally:
        sink.terminate()
        sink.wait()


def stream_floor(driver, names, addrs, size):
    return against_sink(driver, names, addrs, "source", [size], "STREAM")


# A chunk of the blob format, the CBOR request that carries one (its 262,160 bytes of ciphertext
# in base64 and the other members, about 350 KB) and how many go in flight (attachment_stream.h).
CHUNK = 262144
CHUNK_REQUEST = 349800
CHUNKS_IN_FLIGHT = 24


def request_floor(driver, names, addrs, size):
    """The chunk flight's shape over the bare stack, in MB/s of the file bytes it carries."""
    count = (size + CHUNK - 1) // CHUNK
    requests = against_sink(driver, names, addrs, "requests",
                            [count, CHUNK_REQUEST, CHUNKS_IN_FLIGHT], "REQUESTS")
    return requests * CHUNK / CHUNK_REQUEST


def request_response_floor(driver, names, addrs, size):
    """The chunk flight through the request-response layer, in MB/s of file bytes."""
    count = (size + CHUNK - 1) // CHUNK
    requests = against_sink(driver, names, addrs, "rr-requests",
                            [count, CHUNK_REQUEST, CHUNKS_IN_FLIGHT], "RR_REQUESTS", "rr-sink")
    return requests * CHUNK / CHUNK_REQUEST


def disk_floor(directory, size):
    """MB/s of `size` bytes written in 4 MiB pieces into a new file in `directory`, fsync included."""
    path = os.path.join(directory, "disk-floor.bin")
    piece = os.urandom(4 << 20)
    start = time.monotonic()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        written = 0
        while written < size:
            written += os.write(fd, piece[:min(len(piece), size - written)])
        os.fsync(fd)
    finally:
        os.close(fd)
    seconds = time.monotonic() - start
    os.unlink(path)
    return size / 1e6 / seconds


def store_floor(storage_bench):
    out = subprocess.run([storage_bench, "--benchmark_filter=BM_AssembleFromChunks/268435456",
                          "--benchmark_format=json"], capture_output=True, text=True,
                         timeout=600).stdout
    runs = json.loads(out)["benchmarks"]
    return runs[0]["bytes_per_second"] / 1e6


class PeakRss:
    """Samples the resident memory of the processes every 0.1 s while it runs."""

    def __init__(self, pids):
        self.pids = pids
        self.peak = {pid: 0 for pid in pids}
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            for pid in self.pids:
                try:
                    with open("/proc/%d/status" % pid) as status:
                        for line in status:
                            if line.startswith("VmRSS:"):
                                kib = int(line.split()[1])
                                self.peak[pid] = max(self.peak[pid], kib * 1024)
                except OSError:
                    pass
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join()
        return [self.peak[pid] / 1e6 for pid in self.pids]


def thread_times(pid):
    """CPU seconds of each thread of the process so far, by thread id, with its name."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return out


def busiest_threads(before, after, seconds, most=4):
    """The threads that used the most CPU between two thread_times, as shares of one core."""
    shares = []
    for tid, (name, used) in after.items():
        share = (used - before.get(tid, (name, 0.0))[1]) / seconds
        shares.append((share, name, tid))
    shares.sort(reverse=True)
    total = sum(share for share, _, _ in shares)
    return "%.2f cores in all; %s" % (total, ", ".join(
        "%s/%s %.2f" % (name, tid, share) for share, name, tid in shares[:most]))


def cpu_waits(pid):
    """Nanoseconds the process's threads so far ran on a CPU and waited in the run queue for
    one (each thread's schedstat), summed over its threads."""
    ran = waited = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return ran, waited
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as stat:
                fields = stat.read().split()
        except OSError:
            continue
        ran += int(fields[0])
        waited += int(fields[1])
    return ran, waited


def cpu_wait_share(before, after, seconds):
    """What a process ran and waited for a CPU between two cpu_waits, in cores."""
    ran = (after[0] - before[0]) / 1e9 / seconds
    waited = (after[1] - before[1]) / 1e9 / seconds
    return "ran %.2f cores, waited for a CPU %.2f cores (%.2f of what it ran)" % (
        ran, waited, waited / ran if ran > 0 else 0.0)


# The running probe (start_probe), once the upload has started it.
PROBE = []


def start_probe(pid_a, pid_b):
    """HALVO_BENCH_PROBE, a command with {a} and {b} for the programs' process ids (such as
    `perf record -g -p {a},{b} -o /tmp/x.data`), run during the transfer and stopped with SIGINT
    at its end; none without it."""
    command = os.environ.get("HALVO_BENCH_PROBE")
    if not command:
        return None
    probe = subprocess.Popen(command.format(a=pid_a, b=pid_b), shell=True,
                             start_new_session=True)
    time.sleep(0.2)  # the probe attached before the stream starts in earnest
    return probe


def stop_probe(probe):
    if probe is not None:
        os.killpg(probe.pid, 2)
        probe.wait()


def main(binary, driver, storage_bench):
    names = os.environ["NETNS_NAMES"].split()
    addrs = os.environ["NETNS_ADDRS"].split()
    mib = int(os.environ.get("HALVO_BENCH_MIB", "1024"))
    size = mib * 1024 * 1024
    work = tempfile.mkdtemp(prefix="halvo-attach-bench-")
    programs = []
    try:
        floor_stream = stream_floor(driver, names, addrs, size)
        floor_requests = request_floor(driver, names, addrs, size)
        floor_rr = request_response_floor(driver, names, addrs, size)
        floor_disk = disk_floor(work, size)
        floor_store = store_floor(storage_bench)
        print("STREAM_FLOOR %.1f MB/s, REQUEST_FLOOR %.1f MB/s, RR_FLOOR %.1f MB/s, "
              "DISK_FLOOR %.1f MB/s, STORE_FLOOR %.1f MB/s"
              % (floor_stream, floor_requests, floor_rr, floor_disk, floor_store))

        a = halvo_ipc.Program(binary, os.path.join(work, "a"))
        programs.append(a)
        b = halvo_ipc.Program(binary, os.path.join(work, "b"), netns=names[1])
        programs.append(b)
        a_client, b_client = a.connect(), b.connect()
        a_view = create_profile(a_client, "Alice")
        create_profile(b_client, "Bob")
        invite = expect_ok(a_client, "generate_invite_string")
        contact = expect_ok(b_client, "add_contact", {"inviteString": invite, "displayName": ""})
        b_chat = expect_ok(b_client, "create_direct_chat", {"contactId": contact["local_id"]})["id"]
        hello = expect_ok(b_client, "send_message", {"chatId": b_chat, "text": "hello"})
        connect_to(b_client, a, a_view)
        wait_for(lambda: (find_message(b_client, b_chat, hello["message_id"]) or {})
                 .get("status") in ("delivered", "read"), 60)
        a_contact = expect_ok(a_client, "list_contacts")[0]
        expect_ok(a_client, "accept_contact_request", {"contactId": a_contact["local_id"]})
        a_chat = expect_ok(a_client, "list_chats")[0]["id"]
        expect_ok(b_client, "set_attachment_receive_settings", {"media": True, "other": True})

        path = os.path.join(work, "big.bin")
        make_file(path, size)
        sampler = None
        # The probe, if any, is attached before the upload is finalised, which starts the
        # stream; the upload's own pieces are not in its record.
        sent = upload(a_client, path, a_chat, "big.bin", "application/octet-stream",
                      lambda: PROBE.append(start_probe(a.process.pid, b.process.pid)))
        start = time.monotonic()
        sampler = PeakRss([a.process.pid, b.process.pid])
        threads_at_start = [thread_times(a.process.pid), thread_times(b.process.pid)]
        waits_at_start = [cpu_waits(a.process.pid), cpu_waits(b.process.pid)]
        # When B holds every chunk (its byte count is full while the file is still being
        # assembled), to tell the time on the link from the time of the assembly.
        all_in = []
        # When B holds its first chunk, to tell the start of the stream (the message, the
        # acceptance, the first chunk alone) from its steady flight.
        first_in = []

        def available():
            view = attachment(b_client, b_chat, sent["message_id"]) or {}
            held = view.get("bytes_transferred", 0)
            if not first_in and held > 0:
                first_in.append((time.monotonic() - start, held))
            if not all_in and held >= size:
                all_in.append(time.monotonic() - start)
            return view.get("status") == "available"

        # Polled every 20 ms: wait_for's quarter-second steps moved a 3 s transfer by a tenth.
        deadline = start + 1800
        done = available()
        while not done and time.monotonic() < deadline:
            time.sleep(0.02)
            done = available()
        seconds = time.monotonic() - start
        threads_at_end = [thread_times(a.process.pid), thread_times(b.process.pid)]
        waits_at_end = [cpu_waits(a.process.pid), cpu_waits(b.process.pid)]
        stop_probe(PROBE[0] if PROBE else None)
        rss_a, rss_b = sampler.stop()
        if not done:
            print("ERROR: the transfer did not complete")
            return 1
        rate = size / 1e6 / seconds
        # The flight once more right after the transfer (both programs idle by then): on a
        # shared machine the flight moves with the load from minute to minute, and one figure
        # taken half a minute before the transfer can be far from the transfer's own minute.
        # The goal is taken against the mean of the two.
        floor_rr_before = floor_rr
        floor_rr_after = request_response_floor(driver, names, addrs, size)
        floor_rr = (floor_rr_before + floor_rr_after) / 2
        print("RR_FLOOR %.1f MB/s before the transfer, %.1f MB/s after it, %.1f MB/s their mean"
              % (floor_rr_before, floor_rr_after, floor_rr))
        print("ATTACHMENT %.1f MB/s (%d MiB in %.1f s)" % (rate, mib, seconds))
        print("STREAM_FLOOR %.1f MB/s" % floor_stream)
        print("STORE_FLOOR %.1f MB/s" % floor_store)
        print("RATIO %.3f of the bare stream between the namespaces"
              % (rate / floor_stream))
        print("REQUEST_RATIO %.3f of the chunk flight over the bare stack (%.3f of the link)"
              % (rate / floor_requests, floor_requests / floor_stream))
        print("RR_RATIO %.3f of the chunk flight through the request-response layer (%.3f of the "
              "link)" % (rate / floor_rr, floor_rr / floor_stream))
        print("DISK_RATIO %.3f of the disk's durable write (%.3f of the link)"
              % (rate / floor_disk, floor_disk / floor_stream))
        print("STORE_RATIO %.3f of the store's chunk assembly" % (rate / floor_store))
        print("GOAL_RATIO %.3f of the smaller of the chunk flight through the request-response "
              "layer and the disk's durable write (goal >= 0.9)"
              % (rate / min(floor_rr, floor_disk)))
        chunks_in = all_in[0] if all_in else seconds
        first_at, first_held = first_in[0] if first_in else (0.0, 0)
        print("PHASES the first chunk stored after %.2f s, every chunk after %.2f s, the file "
              "assembled %.2f s later" % (first_at, chunks_in, seconds - chunks_in))
        if chunks_in > first_at:
            print("STEADY %.1f MB/s between the first and the last chunk stored (%.3f of the "
                  "chunk flight through the request-response layer)"
                  % ((size - first_held) / 1e6 / (chunks_in - first_at),
                     (size - first_held) / 1e6 / (chunks_in - first_at) / floor_rr))
        print("PEAK_RSS A %.0f MB, B %.0f MB (goal < 200 MB each)" % (rss_a, rss_b))
        for side, first, last in zip("AB", threads_at_start, threads_at_end):
            print("THREADS %s %s" % (side, busiest_threads(first, last, seconds)))
        # Time in the run queue: on a shared machine the programs' threads can wait for a CPU as
        # long as they run, and the figures above then tell the machine's load, not the code.
        for side, first, last in zip("AB", waits_at_start, waits_at_end):
            print("CPU_WAIT %s %s" % (side, cpu_wait_share(first, last, seconds)))
        for program, client in ((a, a_client), (b, b_client)):
            client.call("quit_app")
            program.wait()
    finally:
        for program in programs:
            program.kill()
        subprocess.run(["rm", "-rf", work])
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
