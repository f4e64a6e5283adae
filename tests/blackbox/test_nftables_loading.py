"""libnftables is loaded by the daemon only when a full tunnel first needs
its nftables table, and kept from then on: read from /proc/PID/maps of the
real executable, with the userspace backend (wireguard-go) on this host's
kernel, in private namespaces. Only documentation addresses are used.
"""

import os
import subprocess
import unittest

import harness

sandbox = None
daemon = None


def run(*args, check=True, input_text=None):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, input=input_text).stdout


def mapped_libraries():
    """The file names the daemon has mapped."""
    with open("/proc/%d/maps" % daemon.process.pid) as maps:
        return {os.path.basename(line.split()[5]) for line in maps if len(line.split()) > 5}


def maps_nftables():
    return any(name.startswith("libnftables.so") for name in mapped_libraries())


def setUpModule():
    global sandbox, daemon
    if not harness.shutil.which("wireguard-go") or not os.path.exists("/dev/net/tun"):
        raise unittest.SkipTest("wireguard-go or /dev/net/tun missing")
    if not harness.shutil.which("nft"):
        raise unittest.SkipTest("no nft (scripts/install-deps.sh installs nftables)")
    sandbox = harness.Sandbox()
    try:
        sandbox.fake_commands(("resolvconf",))
        daemon = harness.Daemon(sandbox, path_dirs=[sandbox.bin, "/usr/sbin", "/usr/bin", "/sbin", "/bin"],
                                env_overrides={"KESTRUNE_WIREGUARD_BACKEND": None})
    except BaseException:
        sandbox.close()
        raise


def tearDownModule():
    if daemon is not None:
        daemon.stop()
    sandbox.close()


class NftablesLoading(unittest.TestCase):
    def setUp(self):
        import grpc
        import client_pb2
        import client_pb2_grpc
        self.pb = client_pb2
        self.channel = grpc.insecure_channel(harness.TARGET)
        self.stub = client_pb2_grpc.DesktopDaemonServiceStub(self.channel)

    def tearDown(self):
        for name in ("wgn0", "wgn1"):
            if name in harness.link_names():
                self.remove(name)
        self.channel.close()

    def create(self, name, allowed_ips):
        peer_key = run("wg", "genkey").strip()
        peer = self.pb.Peer(public_key=base64_to_hex(run("wg", "pubkey", input_text=peer_key + "\n").strip()),
                            endpoint="198.51.100.2:51820", allowed_ips=allowed_ips)
        request = self.pb.CreateInterfaceRequest(
            config=self.pb.InterfaceConfig(name=name, prvkey=run("wg", "genkey").strip(), address="192.0.2.1/24",
                                           port=51821, peers=[peer]))
        self.stub.CreateInterface(request, timeout=30)

    def remove(self, name):
        self.stub.RemoveInterface(self.pb.RemoveInterfaceRequest(interface_name=name), timeout=30)

    # In one test: the steps share the daemon, and the first full tunnel
    # loads the library for the rest of its life.
    def test_loaded_by_the_first_full_tunnel_and_kept(self):
        self.assertFalse(maps_nftables(), "an idle daemon maps libnftables")

        self.create("wgn0", ["198.51.100.0/24"])
        self.assertFalse(maps_nftables(), "a split tunnel loaded libnftables")
        self.remove("wgn0")

        self.create("wgn1", ["0.0.0.0/0"])
        self.assertTrue(maps_nftables(), "the full tunnel's table was made without libnftables mapped")
        table = run("nft", "list", "table", "ip", "kestrune-wgn1")
        self.assertIn("chain preraw", table)
        self.assertIn('iifname != "wgn1" ip daddr 192.0.2.1 fib saddr type != local drop', table)
        self.remove("wgn1")
        self.assertEqual(run("nft", "list", "tables"), "")
        self.assertTrue(maps_nftables(), "libnftables was unloaded")


def base64_to_hex(base64_key):
    import base64
    return base64.b64decode(base64_key).hex()


if __name__ == "__main__":
    harness.main()
