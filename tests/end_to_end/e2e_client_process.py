"""For the measuring scripts: an e2e_client process (e2e_client.cpp), an
application on the real library that takes its orders from stdin, one a
line, and reports on stdout."""
import os
import select
import subprocess
import time


class Client:
    def __init__(self, binary):
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  bufsize=0)
        self.buf = b""
        self.wait("ready")

    def send(self, line):
        self.p.stdin.write((line + "\n").encode())

    # The next line that starts with `prefix` (others are skipped).
    def wait(self, prefix, timeout=10):
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                if line.decode().startswith(prefix):
                    return line.decode()
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                raise TimeoutError(prefix)
            self.buf += os.read(self.p.stdout.fileno(), 65536)

    def ask(self, line, prefix, timeout=10):
        self.send(line)
        return self.wait(prefix, timeout)

    # Once the server has handled everything this client sent: the library
    # sends in order, and the confirmation of this unregistration comes last.
    def fence(self):
        self.ask("register fence 1 - 1", "register")
        self.ask("unregister fence", "unregister")
        while self.ask("registered fence", "registered") != "registered 0":
            pass
