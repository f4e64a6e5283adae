"""The common fixture of guest tests, for python3 (see fixture.sh).

    import sys, os
    sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
    from fixture import TwoNamespaces

    with TwoNamespaces() as net:              # veth 192.0.2.1/24 <-> 192.0.2.2/24
        net.wireguard_pair("wg0")             # 198.51.100.1/24 <-> 198.51.100.2/24
        net.ns1("ping", "-c", "1", "-W", "5", net.TUNNEL2)

The namespaces are removed on leaving the block; they would also die with
the test's own namespaces when it ends.
"""

import os
import signal
import sys
import tempfile
import subprocess
import time

NS1, NS2 = "kestrune-one", "kestrune-two"
VETH1, VETH2 = "veth-one", "veth-two"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run(*argv, stdin=None):
    """Runs a command, fails on a non-zero exit, returns its standard output."""
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout


class TwoNamespaces:
    UNDERLAY1, UNDERLAY2 = "192.0.2.1", "192.0.2.2"
    TUNNEL1, TUNNEL2 = "198.51.100.1", "198.51.100.2"
    PORT1, PORT2 = 51820, 51821

    def __enter__(self):
        run("ip", "netns", "add", NS1)
        run("ip", "netns", "add", NS2)
        for ns in (NS1, NS2):
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", NS1, "link", "add", VETH1, "type", "veth", "peer", "name", VETH2, "netns", NS2)
        run("ip", "-n", NS1, "address", "add", f"{self.UNDERLAY1}/24", "dev", VETH1)
        run("ip", "-n", NS2, "address", "add", f"{self.UNDERLAY2}/24", "dev", VETH2)
        run("ip", "-n", NS1, "link", "set", VETH1, "up")
        run("ip", "-n", NS2, "link", "set", VETH2, "up")
        return self

    def __exit__(self, *_):
        for ns in (NS1, NS2):
            subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
        return False

    def ns1(self, *argv, stdin=None):
        return run("ip", "netns", "exec", NS1, *argv, stdin=stdin)

    def ns2(self, *argv, stdin=None):
        return run("ip", "netns", "exec", NS2, *argv, stdin=stdin)

    def wireguard_pair(self, ifname="wg0"):
        """A WireGuard link in each namespace, each the other's peer; sets
        key1/key2 (private) and pub1/pub2 (public), all Base64."""
        self.key1, self.key2 = run("wg", "genkey").strip(), run("wg", "genkey").strip()
        self.pub1 = run("wg", "pubkey", stdin=self.key1).strip()
        self.pub2 = run("wg", "pubkey", stdin=self.key2).strip()
        sides = (
            (self.ns1, NS1, self.key1, self.PORT1, self.pub2, self.UNDERLAY2, self.PORT2, self.TUNNEL2, self.TUNNEL1),
            (self.ns2, NS2, self.key2, self.PORT2, self.pub1, self.UNDERLAY1, self.PORT1, self.TUNNEL1, self.TUNNEL2),
        )
        for in_ns, ns, key, port, peer, endpoint, peer_port, peer_ip, own_ip in sides:
            run("ip", "-n", ns, "link", "add", ifname, "type", "wireguard")
            in_ns("wg", "set", ifname, "private-key", "/dev/stdin", "listen-port", str(port),
                  "peer", peer, "endpoint", f"{endpoint}:{peer_port}", "allowed-ips", f"{peer_ip}/32",
                  stdin=key + "\n")
            run("ip", "-n", ns, "address", "add", f"{own_ip}/24", "dev", ifname)
            run("ip", "-n", ns, "link", "set", ifname, "up")


def generate_control_client():
    """Generates the python client of proto/client.proto into a temporary
    folder with Debian's protoc and grpc_python_plugin (grpc_tools bundles a
    protoc too old for proto3 optional) and puts it on the import path, so
    that `import client_pb2, client_pb2_grpc` follows."""
    out = tempfile.mkdtemp(prefix="client-")
    proto = os.path.join(os.environ["KESTRUNE_SOURCE_DIR"], "proto")
    run("protoc", "-I", proto, "--python_out=" + out, "--grpc_python_out=" + out,
        "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", os.path.join(proto, "client.proto"))
    sys.path.insert(0, out)


class GuestDaemon:
    """kestrune-service in network namespace `netns`, with a log directory of
    its own that also holds its console output (file "stdout"); returns once
    it serves. `prefix` runs before `ip netns exec` (setpriv, env...)."""

    def __init__(self, path, netns, args=(), prefix=(), env=None):
        self.log_dir = tempfile.mkdtemp(prefix="daemon-log-")
        self.stdout_path = os.path.join(self.log_dir, "stdout")
        env = dict(os.environ if env is None else env, NO_COLOR="1")
        with open(self.stdout_path, "wb") as out:
            self.process = subprocess.Popen(
                list(prefix) + ["ip", "netns", "exec", netns, path, "--log-dir", self.log_dir] + list(args),
                stdout=out, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 30
        while "started, listening" not in self.output():
            check(self.process.poll() is None and time.monotonic() < deadline, "daemon did not start:\n" + self.output())
            time.sleep(0.05)
        self.pid = int(run("pgrep", "-n", "-f", "^" + path).strip())

    def output(self):
        with open(self.stdout_path, errors="replace") as out:
            return out.read()

    def everything_logged(self):
        """Console output and every log file, as one text."""
        text = ""
        for name in os.listdir(self.log_dir):
            with open(os.path.join(self.log_dir, name), errors="replace") as log:
                text += log.read()
        return text

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def stop(self):
        """Stops it; when it had died already, prints its last words. Fails
        when a sanitizer reported (an instrumented daemon's errors abort it;
        LeakSanitizer reports at its exit)."""
        if self.process.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            self.process.wait(timeout=10)
        elif self.process.returncode != 0:
            print("the daemon ended with status %s:\n%s" % (self.process.returncode, self.output()[-8000:]),
                  file=sys.stderr)
        check("Sanitizer" not in self.output(), "the daemon ended with a sanitizer report:\n" + self.output()[-8000:])

    def address_sanitized(self):
        """Whether it runs with AddressSanitizer, whose quarantine holds on to
        freed memory (so its resident size says nothing about leaks)."""
        with open("/proc/%d/maps" % self.pid) as maps:
            return "libasan" in maps.read()
