#!/usr/bin/env python3
"""Starts and stops the local S3-compatible server the S3 tests run against.

  s3_server.py start STATEFILE   moto's server on a free 127.0.0.1 port, with signature checking on
  s3_server.py stop STATEFILE    ends that server by its process id

The state file is what the test program reads (its shape: server_state.py): "skip <reason>" when
the server cannot run on this machine, otherwise the endpoint, the server's pid and the credentials
of the IAM user the tests sign with. Only loopback is ever contacted.
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_state import free_port, stop, write_state  # noqa: E402

TEST_USER = "tarven-tests"
POLICY = json.dumps({
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}],
})


def wait_until_up(url, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            urllib.request.urlopen(url + "/moto-api/", timeout=1).read()
            return True
        except Exception:
            time.sleep(0.1)
    return False


def start(state):
    try:
        import moto
        import boto3  # noqa: F401
    except ImportError as e:
        write_state(state, [f"skip moto or boto3 is not installed in python3 ({e})"])
        print(f"S3 tests will be skipped: {e}")
        return 0

    port = free_port()
    url = f"http://127.0.0.1:{port}"
    env = dict(os.environ)
    env.pop("AWS_PROFILE", None)
    log = open(state + ".log", "wb")
    proc = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
        start_new_session=True)
    if not wait_until_up(url, proc, 30):
        proc.kill()
        write_state(state, ["error moto's server did not come up (see " + state + ".log)"])
        print("moto's server did not start", file=sys.stderr)
        return 1

    try:
        key = make_test_user(url)
    except Exception as e:
        proc.kill()
        proc.wait()
        write_state(state, [f"error could not prepare moto's server: {e}"])
        print(f"could not prepare moto's server: {e}", file=sys.stderr)
        return 1
    write_state(state, [
        "server moto",
        "version moto " + moto.__version__,
        "endpoint " + url,
        "pid " + str(proc.pid),
        "access_key_id " + key["AccessKeyId"],
        "secret_access_key " + key["SecretAccessKey"],
    ])
    print(f"moto's server up at {url}, pid {proc.pid}, signatures checked")
    return 0


def make_test_user(url):
    import boto3
    # Until authentication is switched on, moto takes any signature: make the tests' user then.
    session = boto3.session.Session(aws_access_key_id="setup", aws_secret_access_key="setup",
                                    region_name="us-east-1")
    iam = session.client("iam", endpoint_url=url)
    iam.create_user(UserName=TEST_USER)
    iam.put_user_policy(UserName=TEST_USER, PolicyName="all-s3", PolicyDocument=POLICY)
    key = iam.create_access_key(UserName=TEST_USER)["AccessKey"]
    # From here on every request must carry a valid signature of a known key.
    urllib.request.urlopen(urllib.request.Request(
        url + "/moto-api/reset-auth", data=b"0", method="POST",
        headers={"Content-Type": "text/plain"}), timeout=10).read()
    return key


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(start(sys.argv[2]) if sys.argv[1] == "start" else stop(sys.argv[2]))
