"""The daemon on this host's own kernel, which has no WireGuard: the
automatic backend choice serves interfaces through a real wireguard-go.

The daemon's namespace is joined to a second one ("peer") by a veth pair;
the peer there is a wireguard-go set up by hand with `wg`. Only
documentation addresses are used, and only inside the test's namespaces.
"""

import os
import signal
import subprocess
import time
import unittest

import harness

PEER_NS = "peer"
DAEMON_SIDE = "198.51.100.1"
PEER_SIDE = "198.51.100.2"
REMOTE = "203.0.113.5"  # only the peer has it: reached through a full tunnel alone

sandbox = None
daemon = None


def run(*args, check=True, input_text=None):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, input=input_text).stdout


def in_peer(*args, check=True):
    return run("ip", "netns", "exec", PEER_NS, *args, check=check)


def daemon_children():
    """The processes the daemon started (and has not reaped)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == daemon.process.pid:
            found.append(int(entry))
    return found


def eventually(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def setUpModule():
    global sandbox, daemon
    if not harness.shutil.which("wireguard-go") or not os.path.exists("/dev/net/tun"):
        raise unittest.SkipTest("wireguard-go or /dev/net/tun missing")
    sandbox = harness.Sandbox()
    sandbox.fake_commands(("resolvconf",))
    run("ip", "netns", "add", PEER_NS)
    run("ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", PEER_NS)
    run("ip", "addr", "add", DAEMON_SIDE + "/24", "dev", "veth0")
    run("ip", "link", "set", "veth0", "up")
    in_peer("ip", "link", "set", "lo", "up")
    in_peer("ip", "addr", "add", PEER_SIDE + "/24", "dev", "veth1")
    in_peer("ip", "link", "set", "veth1", "up")
    in_peer("ip", "addr", "add", REMOTE + "/32", "dev", "lo")
    daemon = harness.Daemon(sandbox, path_dirs=[sandbox.bin, "/usr/sbin", "/usr/bin", "/sbin", "/bin"],
                            args=["--stats-period", "1"], env_overrides={"KESTRUNE_WIREGUARD_BACKEND": None})


def tearDownModule():
    daemon.stop()
    run("ip", "netns", "del", PEER_NS, check=False)
    sandbox.close()


class PeerDevice:
    """wireguard-go "wgp0" in the peer namespace, configured with wg."""

    def __init__(self, daemon_public_key):
        self.private_key = run("wg", "genkey").strip()
        self.public_key = run("wg", "pubkey", input_text=self.private_key + "\n").strip()
        self.process = subprocess.Popen(["ip", "netns", "exec", PEER_NS, "wireguard-go", "-f", "wgp0"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert eventually(lambda: os.path.exists("/var/run/wireguard/wgp0.sock")), "peer device did not start"
        key_file = os.path.join(sandbox.root, "peer.key")
        with open(key_file, "w") as out:
            out.write(self.private_key + "\n")
        in_peer("wg", "set", "wgp0", "private-key", key_file, "listen-port", "51820",
                "peer", daemon_public_key, "allowed-ips", "192.0.2.1/32")
        in_peer("ip", "addr", "add", "192.0.2.2/24", "dev", "wgp0")
        in_peer("ip", "link", "set", "wgp0", "up")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class UserspaceBackend(unittest.TestCase):
    def setUp(self):
        import grpc
        import client_pb2
        import client_pb2_grpc
        self.grpc = grpc
        self.pb = client_pb2
        self.channel = grpc.insecure_channel(harness.TARGET)
        self.stub = client_pb2_grpc.DesktopDaemonServiceStub(self.channel)
        self.private_key = run("wg", "genkey").strip()
        self.public_key = run("wg", "pubkey", input_text=self.private_key + "\n").strip()
        self.peer = PeerDevice(self.public_key)

    def tearDown(self):
        # The daemon leaves its interfaces behind when it stops: a failed
        # test must not leave its wireguard-go running.
        for name in ("wgd0", "wgd1"):
            if name in harness.link_names():
                try:
                    self.remove(name)
                except self.grpc.RpcError:
                    pass
        self.peer.close()
        self.channel.close()

    def create(self, name, allowed_ips):
        peer = self.pb.Peer(public_key=harness_hex(self.peer.public_key), endpoint=PEER_SIDE + ":51820",
                            persistent_keepalive_interval=1, allowed_ips=allowed_ips)
        request = self.pb.CreateInterfaceRequest(
            config=self.pb.InterfaceConfig(name=name, prvkey=self.private_key, address="192.0.2.1/24", port=51821,
                                           peers=[peer]),
            dns="192.0.2.53")
        self.stub.CreateInterface(request, timeout=30)

    def remove(self, name):
        self.stub.RemoveInterface(self.pb.RemoveInterfaceRequest(interface_name=name), timeout=30)

    def assert_nothing_left(self, name):
        self.assertNotIn(name, harness.link_names())
        self.assertNotIn("51820", run("ip", "rule", "show"))
        self.assertNotIn("51820", run("ip", "-6", "rule", "show"))
        self.assertEqual(run("ip", "route", "show", "table", "51820", check=False), "")
        self.assertIn("resolvconf -d %s -f" % name, sandbox.recorded_calls())
        self.assertFalse(os.path.exists("/var/run/wireguard/%s.sock" % name))
        self.assertEqual(daemon_children(), [], "no process of the daemon is left")

    def test_full_tunnel_traffic_stream_and_removal(self):
        self.create("wgd0", ["0.0.0.0/0"])
        daemon.wait_for_output("Interface wgd0 uses the userspace WireGuard backend (wireguard-go)")
        self.assertEqual(os.stat("/var/run/wireguard").st_mode & 0o7777, 0o700)
        self.assertIn("not from all fwmark 0xca6c lookup 51820", run("ip", "rule", "show"))
        self.assertIn("resolvconf -a wgd0 -m 0 -x", sandbox.recorded_calls())

        stream = self.stub.ReadInterfaceData(self.pb.ReadInterfaceDataRequest(interface_name="wgd0"), timeout=60)
        first = next(stream)
        self.assertEqual(first.listen_port, 51821)

        # Through the tunnel: the peer's tunnel address, and an address only
        # the full tunnel's default route leads to.
        run("ping", "-c", "3", "-W", "5", "192.0.2.2")
        run("ping", "-c", "3", "-W", "5", REMOTE)
        changed = None
        for message in stream:
            if message.peers and message.peers[0].last_handshake > 0 and message.peers[0].rx_bytes > 0:
                changed = message
                break
        self.assertIsNotNone(changed)
        self.assertEqual(changed.peers[0].public_key, harness_hex(self.peer.public_key))
        self.assertGreater(changed.peers[0].tx_bytes, 0)
        self.assertIn("latest handshake", in_peer("wg", "show", "wgp0"))
        stream.cancel()

        daemon_pid = daemon_children()
        self.assertEqual(len(daemon_pid), 1)
        self.remove("wgd0")
        self.assertFalse(os.path.exists("/proc/%d" % daemon_pid[0]))
        self.assert_nothing_left("wgd0")

    def test_killed_wireguard_go_ends_the_stream_and_the_daemon_keeps_serving(self):
        self.create("wgd1", ["192.0.2.2/32"])
        stream = self.stub.ReadInterfaceData(self.pb.ReadInterfaceDataRequest(interface_name="wgd1"), timeout=60)
        next(stream)
        child = daemon_children()
        self.assertEqual(len(child), 1)
        os.kill(child[0], signal.SIGKILL)
        rest = list(stream)  # ends without an error: status OK
        self.assertEqual(stream.code(), self.grpc.StatusCode.OK)
        self.assertLessEqual(len(rest), 1)
        daemon.wait_for_output("wireguard-go serving interface wgd1 exited unexpectedly (signal: 9 (SIGKILL))")
        daemon.wait_for_output("Failed to retrieve network usage stats for interface wgd1: ")
        self.assertTrue(eventually(lambda: not os.path.exists("/proc/%d" % child[0])), "the child was reaped")

        # The daemon still serves: the name is free again and works.
        self.remove("wgd1")
        self.create("wgd1", ["192.0.2.2/32"])
        run("ping", "-c", "2", "-W", "5", "192.0.2.2")
        self.remove("wgd1")
        self.assert_nothing_left("wgd1")


def harness_hex(base64_key):
    import base64
    return base64.b64decode(base64_key).hex()


if __name__ == "__main__":
    harness.main()
