#!/usr/bin/env python3
"""Starts and stops s3rver (npm), the second S3 emulator the S3 tests run against.

  s3rver_server.py start STATEFILE   s3rver on a free 127.0.0.1 port over a temporary folder
  s3rver_server.py stop STATEFILE    ends it by its process id, removes the folder

s3rver comes from the build tree (TARVEN_S3RVER_DIR, default build/s3rver), where ./tarven deps
installs the version tests/s3/s3rver/package-lock.json pins. Its one built-in account has the keys
it documents ("S3RVER" / "S3RVER"): a local emulator's fixed test keys, not a secret. Of a SigV4
request it checks the access key id only (3.7.1 computes no SigV4 signature: its source says
"unimplemented"). It takes buckets in the Host header under "s3.tarven.test". The state file has
the shape server_state.py describes.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_state import free_port, http_status, stop, wait_until, write_state  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVICE_DOMAIN = "tarven.test"   # buckets as "<bucket>.s3.tarven.test"
ACCOUNT_KEY = "S3RVER"


def start(state):
    modules = os.path.join(os.environ.get("TARVEN_S3RVER_DIR", os.path.join(ROOT, "build", "s3rver")), "node_modules")
    script = os.path.join(modules, "s3rver", "bin", "s3rver.js")
    node = shutil.which("node")
    if not node or not os.path.exists(script):
        why = "node is not installed" if not node else f"s3rver is not installed in {modules} (./tarven deps installs it)"
        write_state(state, ["skip " + why])
        print("s3rver tests will be skipped: " + why)
        return 0
    with open(os.path.join(modules, "s3rver", "package.json"), encoding="utf-8") as f:
        version = json.load(f)["version"]

    data = tempfile.mkdtemp(prefix="tarven-s3rver-")
    port = free_port()
    endpoint = f"http://127.0.0.1:{port}"
    log = open(state + ".log", "wb")
    # s3rver's continuation tokens are DES-encrypted; OpenSSL 3 (node 17 and later) has DES in its
    # legacy provider only, and without it every truncated ListObjectsV2 answers 500.
    proc = subprocess.Popen(
        [node, "--openssl-legacy-provider", script, "--directory", data, "--address", "127.0.0.1", "--port", str(port), "--silent",
         "--service-endpoint", SERVICE_DOMAIN],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_until(lambda: http_status(endpoint + "/") > 0, [proc], 30, "s3rver")
    except RuntimeError as e:
        write_state(state, [f"pid {proc.pid}", "dir " + data])
        stop(state, grace=3)
        write_state(state, [f"error {e} (see {state}.log)"])
        print(e, file=sys.stderr)
        return 1
    write_state(state, [
        "server s3rver",
        "version s3rver " + version,
        "endpoint " + endpoint,
        "virtual_host s3." + SERVICE_DOMAIN,
        "access_key_id " + ACCOUNT_KEY,
        "secret_access_key " + ACCOUNT_KEY,
        f"pid {proc.pid}",
        "dir " + data,
    ])
    print(f"s3rver {version} up at {endpoint}, pid {proc.pid}, access key ids checked (no SigV4 signatures)")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(start(sys.argv[2]) if sys.argv[1] == "start" else stop(sys.argv[2]))
