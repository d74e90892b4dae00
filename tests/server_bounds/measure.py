#!/usr/bin/env python3
"""Figures of the server's bounds on this machine (not a test; nothing asserts).

    tests/server_bounds/measure.py [--only FIGURE,...] BUILD_DIR [FLOOD [FILES [MEGABYTES]]]

Inside a private mount namespace with a tmpfs over /var, starts the server
(at its default log level) and measures (FIGURE: the word in brackets):
  1. [half-closed] a half-closed client: the server's CPU share and log lines over 3 s;
  2. [descriptors] the descriptor limit (8 free descriptors, 8 held connections and 100
     more): CPU share and log lines over 3 s, and whether a new client is
     served once the held ones close;
  3. [flood] a flood of FLOOD (default 1,000,000) unregistrations from a client
     that never reads (reconnecting when disconnected): the server's
     highest RSS, and how often it disconnected the client;
  4. [staging] another client's round-trip latency (unregister ->
     unregistered) while a version of FILES files (default 40,000) and
     MEGABYTES MB (default 300) is staged: p50, p99, max;
  5. [activation] another client's round-trip latency while the activation of a
     version of FILES files (of 1 KiB) replaces one of as many, whose pruning then
     removes the one active before (as many files again): p50, p99, max; and,
     traced with strace -f meanwhile (when strace is installed), the
     syncs and removals (unlink, rmdir) made on the loop's thread (whose id is the
     server's pid) and on the other threads;
  6. [status] with 10,000 registrations (4 processes x 2,500 bundles),
     another client's round-trip latency while one status client, then 32
     (8 users x 4), ask for one bundle in a loop, at the default settings
     and (when the server has the setting) with the request rate unbounded;
     and whether root's status request is answered while 32 followers of
     other users are connected.
"""
import json, os, resource, select, shutil, socket, struct, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from private_var import reexec_in_private_mount_namespace  # noqa: E402

reexec_in_private_mount_namespace()

args = sys.argv[1:]
only = None
if args[:1] == ["--only"]:
    only = set(args[1].split(","))
    args = args[2:]
build = os.path.abspath(args[0])
flood = int(args[1]) if len(args) > 1 else 1_000_000
files = int(args[2]) if len(args) > 2 else 40_000
megabytes = int(args[3]) if len(args) > 3 else 300
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var"], check=True)
work = tempfile.mkdtemp(prefix="ab-bounds-measure-")
os.environ["ASSET_BUNDLE_RUNTIME_DIR"] = work + "/run"
server_bin = build + "/server/asset_bundle_api_server"
sock_path = work + "/run/asset_bundle_api_server"
status_path = work + "/run/asset_bundle_status.sock"
log_path = work + "/server.log"
os.makedirs(work + "/source", exist_ok=True)
hz = os.sysconf("SC_CLK_TCK")


def string_field(text):
    data = text.encode() + b"\0"
    return b"\x01" + struct.pack(">H", len(data)) + data


def head(msg_type, name):
    return b"\x00" + struct.pack(">I", msg_type) + b"\x07" + struct.pack(">I", 1) + string_field(name)


def unregister(name):
    return head(3, name)


def register(name, version):
    return head(2, name) + string_field(version) + b"\x07" + struct.pack(">I", 1) + \
        b"\x07" + struct.pack(">I", 0)


def check():
    return head(1, "")


def connect(blocking=True, path=sock_path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.setblocking(blocking)
    try:
        s.connect(path)
    except BlockingIOError:
        pass
    return s


def start_server(extra=()):
    log = open(log_path, "a")
    p = subprocess.Popen([server_bin, "--config", "/dev/null", "--source", work + "/source",
                          "--state-dir", work + "/state", *extra], stderr=log, stdout=log)
    while not os.path.exists(sock_path):
        time.sleep(0.001)
    return p


def stop_server(p):
    p.terminate()
    p.wait()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def log_lines():
    with open(log_path, "rb") as f:
        return f.read().count(b"\n")


def quiet_figures(p, seconds=3.0):
    lines, ticks = log_lines(), cpu_ticks(p.pid)
    time.sleep(seconds)
    cpu = 100.0 * (cpu_ticks(p.pid) - ticks) / hz / seconds
    return cpu, log_lines() - lines


def served():
    s = connect()
    s.settimeout(5)
    try:
        s.send(unregister("probe"))
        return len(s.recv(2048)) > 0
    except OSError:
        return False
    finally:
        s.close()


def half_closed():
    p = start_server()
    s = connect()
    s.shutdown(socket.SHUT_WR)
    cpu, lines = quiet_figures(p)
    print(f"half-closed client: CPU {cpu:.1f}% of a core, {lines} log lines in 3 s "
          f"(goal: under 5%, under 100)")
    s.close()
    stop_server(p)


def descriptor_limit():
    p = start_server()
    fds = len(os.listdir(f"/proc/{p.pid}/fd"))
    resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (fds + 8, fds + 8))
    held = [connect() for _ in range(8)]
    time.sleep(0.2)
    extra = [connect(blocking=False) for _ in range(100)]
    cpu, lines = quiet_figures(p)
    for s in held + extra:
        s.close()
    time.sleep(0.3)
    print(f"descriptor limit, 100 extra connections: CPU {cpu:.1f}% of a core, {lines} log "
          f"lines in 3 s (goal: under 5%, under 100); a new client served after: {served()}")
    stop_server(p)


def non_reading_flood():
    p = start_server()
    highest = rss_kib(p.pid)
    start_rss = highest
    packet = unregister("demo")
    sent, disconnects = 0, 0
    s = connect()
    began = time.monotonic()
    while sent < flood:
        try:
            s.send(packet)
            sent += 1
        except OSError:
            disconnects += 1
            s.close()
            s = connect()
        if sent % 5000 == 0:
            highest = max(highest, rss_kib(p.pid))
    highest = max(highest, rss_kib(p.pid))
    s.close()
    took = time.monotonic() - began
    print(f"flood of {sent} requests from a client that never reads ({took:.1f} s): RSS "
          f"{start_rss / 1024:.1f} MB at start, at most {highest / 1024:.1f} MB "
          f"(goal: under 64 MB); disconnected {disconnects} time(s); served after: {served()}")
    stop_server(p)


def activation_complete(name, version, activation):
    return head(5, name) + string_field(version) + b"\x00" + struct.pack(">I", activation)


def message_type(packet):
    return struct.unpack(">I", packet[1:5])[0]


def make_tree(version, size=None):
    root = f"{work}/source/big/{version}"
    os.makedirs(root)
    with open(root + "/asset_bundle.mf", "w") as f:
        f.write(f"content_version: {version}\ntype_version: 1\ntype_id: measure\n")
    size = size or megabytes * 1024 * 1024 // files
    chunk = os.urandom(size)
    per_dir = 200
    for i in range(files):
        d = f"{root}/d{i // per_dir:04d}"
        if i % per_dir == 0:
            os.makedirs(d)
        with open(f"{d}/f{i:05d}", "wb") as f:
            f.write(chunk)


def round_trips_until(start, done, pause):
    """Another client's round trips from start() until done() (asked every 20 of them; at
    most 600 s), `pause` seconds apart: their latencies sorted, the time, whether done."""
    other = connect()
    other.settimeout(10)
    other.send(unregister("warm"))
    other.recv(2048)
    latencies = []
    start()
    began = time.monotonic()
    finished = False
    while not finished and time.monotonic() - began < 600:
        t = time.monotonic()
        other.send(unregister("other"))
        other.recv(2048)
        latencies.append(time.monotonic() - t)
        if len(latencies) % 20 == 0:
            finished = done()
        time.sleep(pause)
    other.close()
    latencies.sort()
    return latencies, time.monotonic() - began, finished


def latency_figures(latencies):
    ms = lambda q: 1000 * latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    return (f"another client's latency over {len(latencies)} round trips: p50 {ms(0.5):.2f} ms, "
            f"p99 {ms(0.99):.2f} ms, max {1000 * latencies[-1]:.2f} ms")


def latency_during_staging():
    make_tree("2.0")
    p = start_server()
    app = connect()
    app.send(register("big", "1.0"))

    def staged():
        with open(log_path) as f:
            return "staged \"/var/asset_bundle/big/" in f.read()
    latencies, took, done = round_trips_until(lambda: app.send(check()), staged, 0.002)
    print(f"staging {files} files, {megabytes} MB ({took:.1f} s, staged: {done}): "
          f"{latency_figures(latencies)} (goal: p99 under 50 ms)")
    app.close()
    stop_server(p)


def told_of(app, version):
    """Waits for the new-content message of `version` on `app`'s connection."""
    app.settimeout(600)
    while True:
        packet = app.recv(2048)
        if message_type(packet) == 4 and version.encode() + b"\0" in packet:
            return


def storage_settled(active, versions):
    """The asset directory of `big` holds `versions`, `active` active, and no temporary name."""
    d = "/var/asset_bundle/big"
    return (os.path.exists(d + "/active") and os.readlink(d + "/active") == "versions/" + active
            and sorted(os.listdir(d + "/versions")) == versions
            and not [n for n in os.listdir(d) if n.startswith(".")])


def activate(app, version, versions):
    """Has `app` be told of `version`, answer 1 and waits until the storage settled."""
    make_tree(version, 1024)
    app.send(check())
    told_of(app, version)
    app.send(activation_complete("big", version, 1))
    while not storage_settled(version, versions):
        time.sleep(0.05)


# The system calls strace looks for: the syncs, and what a removal of a tree makes.
traced_calls = {"syncs": ("fsync", "fdatasync", "sync", "syncfs"),
                "removals": ("unlink", "unlinkat", "rmdir")}


def traced_counts(trace, loop_tid):
    """The syncs and removals in an strace -f output, of the loop's thread and of the others."""
    counts = {thread: {group: 0 for group in traced_calls} for thread in ("loop", "others")}
    with open(trace) as f:
        for line in f:
            fields = line.split(None, 1)
            if len(fields) < 2 or "(" not in fields[1]:
                continue
            name = fields[1].split("(", 1)[0]
            thread = "loop" if fields[0] == str(loop_tid) else "others"
            for group, names in traced_calls.items():
                if name in names:
                    counts[thread][group] += 1
    return counts["loop"], counts["others"]


def latency_during_activation():
    subprocess.run(["rm", "-rf", work + "/source/big", "/var/asset_bundle/big", work + "/state"])
    p = start_server()
    app = connect()
    app.send(register("big", ""))
    activate(app, "1.0", ["1.0"])
    activate(app, "2.0", ["1.0", "2.0"])
    make_tree("3.0", 1024)
    app.send(check())
    told_of(app, "3.0")
    # Every thread of the server, traced from now on.
    trace = work + "/activation.trace"
    strace = None
    if shutil.which("strace"):
        tids = os.listdir(f"/proc/{p.pid}/task")
        calls = ",".join(c for group in traced_calls.values() for c in group)
        strace = subprocess.Popen(["strace", "-f", "-qq", "-e", f"trace={calls}", "-o", trace] +
                                  [a for t in tids for a in ("-p", t)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1)  # strace has attached
    latencies, took, settled = round_trips_until(
        lambda: app.send(activation_complete("big", "3.0", 1)),
        lambda: storage_settled("3.0", ["2.0", "3.0"]), 0.001)
    if strace:
        strace.terminate()
        strace.wait()
    print(f"activation of {files} files replacing as many, {files} old ones removed ({took:.1f} s, "
          f"done: {settled}): {latency_figures(latencies)} (goal: p99 under 5 ms)")
    if strace:
        loop, others = traced_counts(trace, p.pid)
        print(f"  strace -f meanwhile: the loop's thread (tid {p.pid}) made {loop['syncs']} "
              f"sync(s) and {loop['removals']} removal call(s) (goal: none); the other threads "
              f"{others['syncs']} and {others['removals']}")
    else:
        print("  (strace is not installed: apt-get install strace, for the system calls)")
    app.close()
    stop_server(p)
    subprocess.run(["rm", "-rf", work + "/source/big", "/var/asset_bundle/big"])


def in_child(body):
    """Runs body() in a forked child, which exits after it; returns its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    return pid


def hold_registrations(processes, per_process):
    """Children that register bundles and hold them until killed."""
    pids = []
    for k in range(processes):
        r, w = os.pipe()

        def body(k=k, w=w):
            s = connect()
            for i in range(per_process):
                s.send(register(f"bundle{k}-{i}", "1.0"))
            s.send(unregister("fence"))
            s.recv(2048)
            os.write(w, b"x")
            time.sleep(3600)
        pids.append(in_child(body))
        os.close(w)
        os.read(r, 1)
        os.close(r)
    return pids


def as_user(uid):
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


def status_asker(uid, bundle):
    """A child (as `uid`) that asks for one bundle in a loop until killed."""
    def body():
        as_user(uid)
        s = connect(path=status_path)
        request = json.dumps({"bundle": bundle}).encode()
        while True:
            s.send(request)
            while json.loads(s.recv(65536)).get("type") not in ("end", "error"):
                pass
    return in_child(body)


def status_follower(uid, ready_w):
    """A child (as `uid`) that follows every bundle and reads what comes."""
    def body():
        as_user(uid)
        s = connect(path=status_path)
        s.send(b'{"follow":true}')
        while json.loads(s.recv(65536)).get("type") != "end":
            pass
        os.write(ready_w, b"x")
        while s.recv(65536):
            pass
    return in_child(body)


def round_trips(count, seconds=20):
    """Another client's round trips: `count` of them, or as many as `seconds` allow."""
    other = connect()
    other.settimeout(10)
    latencies = []
    end = time.monotonic() + seconds
    while len(latencies) < count and time.monotonic() < end:
        t = time.monotonic()
        other.send(unregister("other"))
        other.recv(2048)
        latencies.append(time.monotonic() - t)
    other.close()
    latencies.sort()
    quantile = lambda q: 1000 * latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    quantile.samples = latencies
    return quantile


def stop_children(pids):
    for pid in pids:
        os.kill(pid, 9)
        os.waitpid(pid, 0)


def root_answered_beside_followers(users, each):
    """Followers of `users` users x `each`, then root's request: answered?"""
    r, w = os.pipe()
    followers = [status_follower(2000 + u, w) for u in range(users) for _ in range(each)]
    os.close(w)
    got = 0
    end = time.monotonic() + 30
    while got < len(followers) and time.monotonic() < end:
        if select.select([r], [], [], 1)[0]:
            got += len(os.read(r, 64))
    os.close(r)
    s = connect(path=status_path)
    s.settimeout(5)
    answered = False
    try:
        s.send(b"{}")
        while True:
            reply = s.recv(65536)
            if not reply:
                break
            if json.loads(reply).get("type") == "end":
                answered = True
                break
    except OSError:
        pass
    s.close()
    stop_children(followers)
    return got, answered


def status_load():
    for d in (work, work + "/run"):
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o755)
    help_text = subprocess.run([server_bin, "--help"], capture_output=True, text=True).stdout
    settings = [("default settings", [])]
    if "--status-request-rate" in help_text:
        settings.append(("request rate unbounded", ["--status-request-rate", "1000000"]))
    per_uid = 4 if "--status-max-clients-per-uid" in help_text else 8
    for what, extra in settings:
        # The other users may register (and so see) every bundle.
        rules = [a for u in range(8) for a in ("--allow-register", f"user:{2000 + u} *")]
        p = start_server(["--socket-mode", "0666", *rules, *extra])
        holders = hold_registrations(4, 2500)
        quiet = round_trips(2000)
        print(f"status, {what}: 10,000 registrations held; another client's round trip "
              f"with no status client: p50 {quiet(0.5):.2f} ms, p99 {quiet(0.99):.2f} ms")
        for clients in (1, 32):
            askers = [status_asker(2000 + i % 8, "bundle1-7") for i in range(clients)]
            time.sleep(0.5)
            ms = round_trips(2000)
            cpu_before = cpu_ticks(p.pid)
            time.sleep(1)
            cpu = 100.0 * (cpu_ticks(p.pid) - cpu_before) / hz
            stop_children(askers)
            print(f"  {clients} client(s) asking for one bundle in a loop: another client's "
                  f"{len(ms.samples)} round trips: p50 {ms(0.5):.2f} ms, p99 {ms(0.99):.2f} ms, max {ms(1):.2f} ms "
                  f"(goal with one: p50 under 1 ms, p99 under 5 ms); server CPU {cpu:.0f}%")
        if not extra:
            got, answered = root_answered_beside_followers(32 // per_uid, per_uid)
            print(f"  root's status request with {got} followers of {32 // per_uid} other "
                  f"users connected: answered: {answered}")
        stop_children(holders)
        stop_server(p)


figures = [("half-closed", half_closed), ("descriptors", descriptor_limit),
           ("flood", non_reading_flood), ("staging", latency_during_staging),
           ("activation", latency_during_activation), ("status", status_load)]
for name, figure in figures:
    if only is None or name in only:
        figure()
subprocess.run(["rm", "-rf", work])
