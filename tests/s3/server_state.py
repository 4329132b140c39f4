"""What the scripts that start the S3 tests' servers share: the state file and the stop.

A state file holds one "name value" pair a line, written whole (through a rename) once the server
is ready or has failed:

  skip <reason>             the server cannot run on this machine (the tests say so and skip)
  error <reason>            it should have run and did not (the tests fail with the reason)
  server <name>             moto, s3rver or rgw
  version <text>            the server's version, for messages
  endpoint <url>            http://127.0.0.1:<port>
  virtual_host <domain>     the domain the server takes buckets under in the Host header
  access_key_id <id>        the keys of the user the tests sign with
  secret_access_key <key>
  pid <pid>                 a process to end on stop; several lines end in the order written
  dir <path>                a folder of the server's own, removed on stop

Only loopback is ever contacted.
"""
import os
import shutil
import signal
import socket
import time
import urllib.request


def write_state(path, lines):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, path)


def read_state(path):
    """The pairs of the state file in order, or [] when there is none."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [tuple(line.split(" ", 1)) if " " in line else (line, "") for line in lines if line]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, procs, timeout, what):
    """Polls condition() until it holds; fails at once when one of procs has ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for proc in procs:
            if proc.poll() is not None:
                raise RuntimeError(f"{what}: {os.path.basename(proc.args[0])} ended with {proc.returncode}")
        try:
            if condition():
                return
        except Exception:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"{what}: not ready after {timeout} s")


def http_status(url, headers=None, timeout=2):
    """The status of a GET of url (the loopback only), also for error answers."""
    request = urllib.request.Request(url, headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=timeout) as answer:
            answer.read()
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code


def end_process(pid, grace):
    """SIGTERM, then SIGKILL after grace seconds; the process must be our own child's pid."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def stop(path, grace=10):
    """Ends every process the state file names, in order, removes its folders and the file."""
    pairs = read_state(path)
    for name, value in pairs:
        if name == "pid" and value.isdigit():
            end_process(int(value), grace)
    for name, value in pairs:
        if name == "dir" and value:
            shutil.rmtree(value, ignore_errors=True)
    if os.path.exists(path):
        os.remove(path)
    return 0
