#!/usr/bin/env python3
"""The server's resident memory, idle and with 10,000 registrations (a
figure of docs/footprint.md; not a test: nothing here asserts).

    tests/end_to_end/measure_rss.py BUILD_DIR [CLIENTS [PER_CLIENT]]

Inside a private mount namespace with a tmpfs over /var, starts the server
of BUILD_DIR on an empty source folder with a runtime and a state directory
of its own, waits for its READY=1, and reads VmRSS from /proc; then CLIENTS
e2e_client processes (default 10) register PER_CLIENT bundles each (default
1,000), and once the server has handled them all (each client's last
unregistration is confirmed), VmRSS, RssAnon and VmHWM are read again.
"""
import os, select, shutil, socket, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from private_var import reexec_in_private_mount_namespace  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_client_process import Client  # noqa: E402

reexec_in_private_mount_namespace()

build = os.path.abspath(sys.argv[1])
clients_count = int(sys.argv[2]) if len(sys.argv) > 2 else 10
per_client = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var"], check=True)
work = tempfile.mkdtemp(prefix="ab-rss-")
os.makedirs(work + "/source")
os.environ["ASSET_BUNDLE_RUNTIME_DIR"] = work + "/run"
server_bin = build + "/server/asset_bundle_api_server"
client_bin = build + "/tests/end_to_end/e2e_client"
log_path = work + "/server.log"


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def start_server():
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(work + "/notify")
    env = dict(os.environ, NOTIFY_SOCKET=work + "/notify")
    with open(log_path, "a") as log:
        p = subprocess.Popen([server_bin, "--config", "/dev/null", "--source", work + "/source",
                              "--state-dir", work + "/state"], stderr=log, stdout=log, env=env)
    while True:
        if not select.select([notify], [], [], 30)[0]:
            sys.exit("the server did not say READY=1 (log: " + log_path + ")")
        if b"READY=1" in notify.recv(4096).split(b"\n"):
            return p


server = start_server()
idle_rss = status_kib(server.pid, "VmRSS")
idle_anon = status_kib(server.pid, "RssAnon")
clients = [Client(client_bin) for _ in range(clients_count)]
for k, c in enumerate(clients):
    failed = c.ask(f"register_many rss{k} {per_client}", "register_many", 120).split()[1]
    if failed != "0":
        sys.exit(f"client {k}: {failed} registration(s) failed")
for c in clients:
    c.fence()
total = clients_count * per_client
rss = status_kib(server.pid, "VmRSS")
anon = status_kib(server.pid, "RssAnon")
hwm = status_kib(server.pid, "VmHWM")
print(f"asset_bundle_api_server idle: VmRSS {idle_rss} KiB (RssAnon {idle_anon} KiB)")
print(f"asset_bundle_api_server with {total} registrations from {clients_count} processes: "
      f"VmRSS {rss} KiB (RssAnon {anon} KiB, VmHWM {hwm} KiB; "
      f"{(anon - idle_anon) * 1024 / total:.0f} anonymous bytes a registration)")
for c in clients:
    c.p.kill()
    c.p.wait()
server.terminate()
server.wait()
shutil.rmtree(work, ignore_errors=True)
