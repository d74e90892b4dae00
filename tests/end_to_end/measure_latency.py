#!/usr/bin/env python3
"""Figures of the server on this machine (not a test; nothing here asserts).

    tests/end_to_end/measure_latency.py BUILD_DIR [ROUNDS [TIME_SCALE]]

Inside a private mount namespace with a tmpfs over /var, starts the server
and e2e_client processes and measures, over ROUNDS new versions, the time
from sending a check to the application's new-content callback and from the
callback (which answers 1) to the first active-content query that answers
the new version; then registers 15 more bundles from 3 more processes, kills the
server with SIGKILL, starts it again and reports how many registrations it
restored and how long the libraries took to register them all again.
"""
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from private_var import reexec_in_private_mount_namespace  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_client_process import Client  # noqa: E402

reexec_in_private_mount_namespace()

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var"], check=True)
work = tempfile.mkdtemp(prefix="ab-measure-")
os.environ["ASSET_BUNDLE_RUNTIME_DIR"] = work + "/run"
time_scale = sys.argv[3] if len(sys.argv) > 3 else "0.02"
os.environ["ASSET_BUNDLE_TIME_SCALE"] = time_scale
server_bin = build + "/server/asset_bundle_api_server"
client_bin = build + "/tests/end_to_end/e2e_client"
log_path = work + "/server.log"

def add_source(name, version):
    d = f"{work}/source/{name}/{version}"
    os.makedirs(d, exist_ok=True)
    with open(d + "/asset_bundle.mf", "w") as f:
        f.write(f"content_version: {version}\ntype_version: 1\n")
    with open(d + "/payload", "w") as f:
        f.write("x" * 4096)

def start_server():
    log = open(log_path, "a")
    p = subprocess.Popen([server_bin, "--config", "/dev/null", "--source", work + "/source", "--state-dir", work + "/state"],
                         stderr=log, stdout=log)
    sock = work + "/run/asset_bundle_api_server"
    while not os.path.exists(sock):
        time.sleep(0.001)
    return p

def summary(name, values):
    ms = sorted(v * 1000 for v in values)
    print(f"{name}: n={len(ms)} median={statistics.median(ms):.2f} ms "
          f"p90={ms[int(len(ms) * 0.9) - 1]:.2f} ms max={ms[-1]:.2f} ms")

add_source("demo", "1.0")
server = start_server()
app = Client(client_bin)
app.ask("register demo 1 1.0 1", "register")
to_callback, to_query = [], []
for i in range(rounds):
    version = f"2.{i}"
    add_source("demo", version)
    t0 = time.monotonic()
    app.send("check")
    app.wait("new_content")
    t1 = time.monotonic()
    while app.ask("version demo 1", "version") != f"version 0 {version}":
        pass
    t2 = time.monotonic()
    to_callback.append(t1 - t0)
    to_query.append(t2 - t1)
summary("check -> new-content callback", to_callback)
summary("callback (answer 1) -> query answers the new version", to_query)

clients = [Client(client_bin) for _ in range(3)]
for k, c in enumerate(clients):
    for b in range(5):
        c.ask(f"register bundle{k}_{b} 1 1.0 1", "register")
state = work + "/state/registrations"
def journal_lines():
    try:
        with open(state) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:  # written in groups, a moment after the change
        return 0
deadline = time.monotonic() + 10
while journal_lines() < 1 + 1 + 15:
    if time.monotonic() > deadline:
        sys.exit("the registrations did not reach the journal; server log:\n" + open(log_path).read())
    time.sleep(0.005)
server.kill()
server.wait()
with open(log_path) as f:
    before = len(f.readlines())
t0 = time.monotonic()
server = start_server()
listening = time.monotonic() - t0
def lines_after():
    with open(log_path) as f:
        return f.readlines()[before:]
while sum("registers bundle" in l for l in lines_after()) < 16:
    time.sleep(0.005)
again = time.monotonic() - t0
restored = [l for l in lines_after() if "restored" in l]
print("after SIGKILL and restart:", restored[0].split(": ", 1)[1].strip())
scale = float(time_scale)
print(f"restart -> listening: {listening * 1000:.1f} ms; -> all 16 registered again by their "
      f"libraries: {again * 1000:.1f} ms (ASSET_BUNDLE_TIME_SCALE={time_scale}: reconnection "
      f"backoff from {100 * scale:g} ms, registration retry {8000 * scale:g} ms)")
for c in clients + [app]:
    c.p.kill()
server.send_signal(signal.SIGTERM)
server.wait()
shutil.rmtree(work)
