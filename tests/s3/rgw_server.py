#!/usr/bin/env python3
"""Starts and stops a single-host Ceph cluster with a RADOS Gateway, for the S3 tests and the bench.

  rgw_server.py start STATEFILE   one monitor, one OSD (memstore), one radosgw on a free
                                  127.0.0.1 port, and a user with keys made by radosgw-admin
  rgw_server.py stop STATEFILE    ends those daemons by their process ids, removes the cluster

Everything runs as the current user in a temporary folder: no system service, no /etc/ceph, no
/var/lib/ceph. The monitor, the OSD and the gateway listen on 127.0.0.1 only. The state file has
the shape server_state.py describes; the gateway checks every request's signature itself (SigV4,
as AWS does). The gateway takes buckets in the Host header too ("bucket.s3.tarven.test"), the
name it is configured for, since no wildcard name resolves to 127.0.0.1 here.

Environment: TARVEN_RGW_STORE_GIB (default 4) is the OSD's capacity; memstore keeps objects in
memory, so what the tests and the bench store costs memory until it is deleted or the cluster ends.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_state import free_port, http_status, stop, wait_until, write_state  # noqa: E402

VIRTUAL_HOST = "s3.tarven.test"
TEST_USER = "tarven-tests"
DAEMONS = ("ceph-mon", "ceph-osd", "radosgw")
TOOLS = ("ceph", "ceph-authtool", "monmaptool", "radosgw-admin")
READY_SECONDS = 60


def config_text(d, fsid, mon_port, store_bytes):
    return f"""[global]
fsid = {fsid}
mon host = v2:127.0.0.1:{mon_port}
public network = 127.0.0.1/32
ms bind ipv6 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = {d}/keyring
run dir = {d}/run
admin socket = {d}/run/$name.asok
log file = {d}/log/$name.log
pid file = {d}/run/$name.pid
crash dir = {d}/crash
# One OSD holds every copy.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
# The monitor stops at the default 5 % of free disk: the cluster lives in memory and a shared
# build machine's disk says nothing about it.
mon data avail warn = 1
mon data avail crit = 0
[mon.a]
mon data = {d}/mon.a
[osd.0]
osd data = {d}/osd.0
osd objectstore = memstore
memstore device bytes = {store_bytes}
[client.rgw.a]
keyring = {d}/rgw.keyring
rgw dns name = {VIRTUAL_HOST}
rgw thread pool size = 128
"""


class Cluster:
    def __init__(self, state):
        self.state = state
        self.dir = tempfile.mkdtemp(prefix="tarven-rgw-")
        self.conf = os.path.join(self.dir, "ceph.conf")
        self.procs = []
        self.log = open(os.path.join(self.dir, "daemons.log"), "wb")

    def run(self, *argv, timeout=30):
        result = subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=timeout, cwd=self.dir)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(argv[:3])} failed ({result.returncode}): "
                               f"{(result.stderr or result.stdout).strip()[-400:]}")
        return result.stdout

    def ceph(self, *argv):
        return self.run("ceph", "-c", self.conf, "--connect-timeout", "10", *argv)

    def daemon(self, *argv):
        # Foreground (-f): the pid is the daemon's own, to be ended by it.
        proc = subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                cwd=self.dir, start_new_session=True)
        self.procs.append(proc)
        # Recorded at once: a start that is itself killed (a time-out of the test runner) still
        # leaves the stop every pid to end.
        write_state(self.state, ["error the Ceph cluster did not finish starting"] + self.state_lines())
        return proc

    def start(self):
        d = self.dir
        write_state(self.state, ["error the Ceph cluster did not finish starting"] + self.state_lines())
        for sub in ("run", "log", "crash", "mon.a", "osd.0"):
            os.mkdir(os.path.join(d, sub))
        fsid = str(uuid.uuid4())
        mon_port, rgw_port = free_port(), free_port()
        store_bytes = int(float(os.environ.get("TARVEN_RGW_STORE_GIB", "4")) * (1 << 30))
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(config_text(d, fsid, mon_port, store_bytes))

        keyring = os.path.join(d, "keyring")
        self.run("ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.", "--cap", "mon", "allow *")
        self.run("ceph-authtool", keyring, "--gen-key", "-n", "client.admin", "--cap", "mon", "allow *",
                 "--cap", "osd", "allow *", "--cap", "mgr", "allow *")
        monmap = os.path.join(d, "monmap")
        self.run("monmaptool", "--create", "--add", "a", f"v2:127.0.0.1:{mon_port}", "--fsid", fsid, monmap)
        self.run("ceph-mon", "-c", self.conf, "-i", "a", "--mkfs", "--monmap", monmap, "--keyring", keyring)
        self.daemon("ceph-mon", "-c", self.conf, "-i", "a", "-f")
        wait_until(lambda: self.ceph("mon", "stat") is not None, self.procs, READY_SECONDS, "the monitor")

        osd_uuid = str(uuid.uuid4())
        osd_id = self.ceph("osd", "new", osd_uuid).strip()
        osd_keyring = os.path.join(d, "osd.0", "keyring")
        self.run("ceph-authtool", "--create-keyring", osd_keyring, "--gen-key", "-n", f"osd.{osd_id}")
        self.ceph("auth", "add", f"osd.{osd_id}", "osd", "allow *", "mon", "allow profile osd", "mgr",
                  "allow profile osd", "-i", osd_keyring)
        self.run("ceph-osd", "-c", self.conf, "-i", osd_id, "--mkfs", "--osd-uuid", osd_uuid, "--keyring", osd_keyring)
        self.daemon("ceph-osd", "-c", self.conf, "-i", osd_id, "-f", "--keyring", osd_keyring)
        wait_until(lambda: json.loads(self.ceph("osd", "dump", "-f", "json"))["osds"][0]["up"] == 1,
                   self.procs, READY_SECONDS, "the OSD")

        self.ceph("auth", "get-or-create", "client.rgw.a", "mon", "allow rw", "osd", "allow rwx", "mgr", "allow rw",
                  "-o", os.path.join(d, "rgw.keyring"))
        self.daemon("radosgw", "-c", self.conf, "-n", "client.rgw.a", "-f",
                    "--rgw-frontends", f"beast endpoint=127.0.0.1:{rgw_port}")
        endpoint = f"http://127.0.0.1:{rgw_port}"
        # The gateway answers once it has made its pools: an anonymous list of buckets.
        wait_until(lambda: http_status(endpoint + "/") == 200, self.procs, READY_SECONDS, "the RADOS Gateway")

        user = json.loads(self.run("radosgw-admin", "-c", self.conf, "user", "create", "--uid", TEST_USER,
                                   "--display-name", "Tarven tests"))
        key = user["keys"][0]
        version = self.run("radosgw", "--version").split("(")[0].replace("ceph version", "").strip()
        return [
            "server rgw",
            "version Ceph " + version,
            "endpoint " + endpoint,
            "virtual_host " + VIRTUAL_HOST,
            "access_key_id " + key["access_key"],
            "secret_access_key " + key["secret_key"],
        ]

    def state_lines(self):
        # Ended in reverse: the gateway first, the monitor last (an OSD that can still tell the
        # monitor it goes stops at once).
        return [f"pid {p.pid}" for p in reversed(self.procs)] + ["dir " + self.dir]


def start(state):
    missing = [t for t in DAEMONS + TOOLS if not shutil.which(t)]
    if missing:
        write_state(state, ["skip Ceph is not installed (missing " + ", ".join(missing) +
                            "; ./tarven deps installs it)"])
        print("RGW tests will be skipped: missing " + ", ".join(missing))
        return 0
    began = time.monotonic()
    cluster = Cluster(state)
    try:
        lines = cluster.start()
    except Exception as e:
        # Whatever did start is ended by its pid; the logs stay for the reason.
        logs = shutil.copytree(os.path.join(cluster.dir, "log"), state + ".logs", dirs_exist_ok=True)
        shutil.copy(os.path.join(cluster.dir, "daemons.log"), logs)
        write_state(state, cluster.state_lines())
        stop(state, grace=3)
        write_state(state, [f"error the Ceph cluster did not start: {e} (logs in {logs})"])
        print(f"the Ceph cluster did not start: {e}", file=sys.stderr)
        return 1
    write_state(state, lines + cluster.state_lines())
    print(f"RADOS Gateway up at {lines[2].split()[1]} after {time.monotonic() - began:.1f} s, "
          f"pids {' '.join(str(p.pid) for p in cluster.procs)}, signatures checked")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(start(sys.argv[2]) if sys.argv[1] == "start" else stop(sys.argv[2], grace=5))
