"""For the measuring scripts: run the calling script again inside a private
mount namespace (as root: a mount namespace; otherwise also a user
namespace), where it may then mount a tmpfs over /var without touching the
host's."""
import os
import sys


def reexec_in_private_mount_namespace():
    """Returns at once inside the namespace; outside, never returns."""
    if os.environ.get("AB_MEASURE_INSIDE") == "1":
        return
    os.environ["AB_MEASURE_INSIDE"] = "1"
    unshare = ["unshare", "-m", "--propagation", "private"] if os.geteuid() == 0 else \
              ["unshare", "-rm", "--propagation", "private"]
    os.execvp("unshare", unshare + [sys.executable] + sys.argv)
