#!/usr/bin/python3
"""The daemon end to end on a real kernel (guest test of the VM bed).

Two daemons, one per network namespace, each create one side of a WireGuard
tunnel over their control socket; traffic flows; the statistics stream
reports handshaken peers first and then only peers that changed; removal
leaves no link, rule or resolver entry; a stream for a removed interface
ends OK; no key material reaches any log.

Usage: vm_daemon_e2e.py <kestrune-service>
"""

import base64
import glob
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import generate_control_client, NS1, NS2, TwoNamespaces, run  # noqa: E402

DAEMON = sys.argv[1]
PERIOD = 3


generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402


def hex_key(b64):
    return base64.b64decode(b64).hex()


class Daemon:
    """kestrune-service in a network namespace; `private_run` gives it a /run
    of its own so that two daemons can both use the fixed socket path."""

    def __init__(self, netns, private_run):
        self.log_dir = tempfile.mkdtemp(prefix="daemon-log-")
        self.stdout_path = os.path.join(self.log_dir, "stdout")
        command = [DAEMON, "--log-level", "debug", "--log-dir", self.log_dir, "--stats-period", str(PERIOD)]
        if private_run:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs tmpfs /run && exec "$@"', "sh"] + command
        with open(self.stdout_path, "wb") as out:
            self.process = subprocess.Popen(["ip", "netns", "exec", netns] + command, stdout=out,
                                            stderr=subprocess.STDOUT)
        # /proc/<pid>/root reaches the socket inside the daemon's mount namespace.
        self.socket = "/proc/%d/root/run/orvanel.socket" % self.process.pid
        deadline = time.monotonic() + 20
        while "started, listening on socket" not in self.output():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("daemon did not start:\n" + self.output())
            time.sleep(0.05)
        self.channel = grpc.insecure_channel("unix://" + self.socket)
        self.stub = client_pb2_grpc.DesktopDaemonServiceStub(self.channel)

    def output(self):
        with open(self.stdout_path, errors="replace") as out:
            return out.read()

    def all_logs(self):
        text = self.output()
        for name in glob.glob(os.path.join(self.log_dir, "orvanel-service.log*")):
            with open(name, errors="replace") as log:
                text += log.read()
        return text

    def stop(self):
        self.channel.close()
        self.process.terminate()
        self.process.wait(timeout=10)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def rules(ns):
    return sorted(run("ip", "-n", ns, "rule", "show").splitlines() + run("ip", "-n", ns, "-6", "rule", "show")
                  .splitlines())


def peers_by_key(message):
    return {peer.public_key: peer for peer in message.peers}


def main():
    with TwoNamespaces() as net:
        key1, key2 = run("wg", "genkey").strip(), run("wg", "genkey").strip()
        pub1 = run("wg", "pubkey", stdin=key1).strip()
        pub2 = run("wg", "pubkey", stdin=key2).strip()
        psk = run("wg", "genpsk").strip()
        rules_before = rules(NS1)

        one = Daemon(NS1, private_run=False)
        two = Daemon(NS2, private_run=True)
        try:
            one.stub.CreateInterface(pb.CreateInterfaceRequest(
                config=pb.InterfaceConfig(
                    name="wgone", prvkey=key1, address="198.51.100.1/24", port=net.PORT1,
                    peers=[pb.Peer(public_key=hex_key(pub2), preshared_key=hex_key(psk),
                                   endpoint="%s:%d" % (net.UNDERLAY2, net.PORT2),
                                   allowed_ips=["198.51.100.2/32", "0.0.0.0/0"])]),
                dns="198.51.100.53, example.test"), timeout=30)
            two.stub.CreateInterface(pb.CreateInterfaceRequest(
                config=pb.InterfaceConfig(
                    name="wgtwo", prvkey=hex_key(key2), address="198.51.100.2/24", port=net.PORT2,
                    peers=[pb.Peer(public_key=hex_key(pub1).upper(), preshared_key=hex_key(psk),
                                   endpoint="%s:%d" % (net.UNDERLAY1, net.PORT1),
                                   allowed_ips=["198.51.100.1/32"])])), timeout=30)

            check("wireguard" in run("ip", "-n", NS1, "-details", "link", "show", "wgone"), "wgone is no wireguard link")
            check(rules(NS1) != rules_before, "no policy rules for the default route")
            check("198.51.100.53" in run("cat", "/run/resolvconf/interface/wgone"), "no resolver entry for wgone")
            net.ns1("ping", "-c", "2", "-W", "5", "198.51.100.2")

            # The first message comes at once and holds the handshaken peer.
            opened = time.monotonic()
            stream = one.stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wgone"), timeout=120)
            first = next(stream)
            check(time.monotonic() - opened < PERIOD / 2, "first message was not immediate")
            check(first.listen_port == net.PORT1, "listen port %d" % first.listen_port)
            peer = peers_by_key(first).get(hex_key(pub2))
            check(peer is not None and peer.last_handshake > 0 and peer.tx_bytes > 0, "first message: %s" % first)
            check(not peer.HasField("preshared_key") or peer.preshared_key == hex_key(psk), "psk form")
            check(peer.endpoint == "%s:%d" % (net.UNDERLAY2, net.PORT2), "endpoint %s" % peer.endpoint)

            # Nothing moved: the next message carries no peer.
            second = next(stream)
            check(second.listen_port == net.PORT1 and len(second.peers) == 0, "second message: %s" % second)

            # Traffic moves the counters: the peer is reported again, in full.
            # (A tick may fall during the ping: allow a message or two before.)
            net.ns1("ping", "-c", "1", "-W", "5", "198.51.100.2")
            for _ in range(3):
                later = next(stream)
                moved = peers_by_key(later).get(hex_key(pub2))
                if moved is not None:
                    break
            check(moved is not None and moved.tx_bytes > peer.tx_bytes, "no report after traffic: %s" % later)

            # Another stream has its own snapshot: the full set again.
            other = list(one.stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wgtwo"), timeout=10))
            check(other == [], "a stream for a name without device on this side must end without message")
            fresh = one.stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wgone"), timeout=120)
            check(hex_key(pub2) in peers_by_key(next(fresh)), "second stream's first message lacks the peer")
            fresh.cancel()

            # Removal leaves nothing behind, and ends the open stream with OK.
            one.stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name="wgone"), timeout=30)
            check(subprocess.run(["ip", "-n", NS1, "link", "show", "wgone"], capture_output=True).returncode != 0,
                  "wgone still exists")
            check(rules(NS1) == rules_before, "rules left behind:\n%s" % "\n".join(rules(NS1)))
            check(not os.path.exists("/run/resolvconf/interface/wgone"), "resolver entry left behind")
            list(stream)  # the rest; raises on any status but OK
            check("Failed to retrieve network usage stats for interface wgone: " in one.all_logs(), "no read failure")

            two.stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name="wgtwo"), timeout=30)
            check(subprocess.run(["ip", "-n", NS2, "link", "show", "wgtwo"], capture_output=True).returncode != 0,
                  "wgtwo still exists")
        finally:
            one.stop()
            two.stop()
        logs = one.all_logs() + two.all_logs()
        print(one.output())
        for secret in (key1, key2, psk, hex_key(key1), hex_key(key2), hex_key(psk)):
            check(secret not in logs and secret.upper() not in logs, "key material in the logs")
    print("daemon end to end: ok")


if __name__ == "__main__":
    main()
