"""The daemon on this host's own kernel, which has no WireGuard: the
automatic backend choice serves interfaces through a real wireguard-go.

The daemon's namespace is joined to a second one ("peer") by a veth pair;
the peer there is a wireguard-go set up by hand with `wg`. Only
documentation addresses are used, and only inside the test's namespaces.
"""

import os
import signal
import subprocess
import sys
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
    start_daemon()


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
        assert harness.eventually(lambda: os.path.exists("/var/run/wireguard/wgp0.sock")), "peer device did not start"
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
        self.assertTrue(harness.eventually(lambda: not os.path.exists("/proc/%d" % child[0])), "the child was reaped")
        # Its link went with it: what it left on the host is cleaned up, and
        # the name is no tunnel of the daemon's any more.
        daemon.wait_for_output(
            "Interface wgd1 is gone (deleted behind the daemon's back); its rules and DNS entry were removed")
        self.assertIn("resolvconf -d wgd1 -f", sandbox.recorded_calls())
        with self.assertRaises(self.grpc.RpcError) as refused:
            self.remove("wgd1")
        self.assertEqual(refused.exception.code(), self.grpc.StatusCode.INTERNAL)

        # The daemon still serves: the name is free again and works.
        self.create("wgd1", ["192.0.2.2/32"])
        run("ping", "-c", "2", "-W", "5", "192.0.2.2")
        self.remove("wgd1")
        self.assert_nothing_left("wgd1")



def start_daemon():
    global daemon
    daemon = harness.Daemon(sandbox, path_dirs=[sandbox.bin, "/usr/sbin", "/usr/bin", "/sbin", "/bin"],
                            args=["--stats-period", "1"], env_overrides={"KESTRUNE_WIREGUARD_BACKEND": None})


def crash_and_restart_daemon():
    """kill -9, as a crash: the daemon's wireguard-go children live on."""
    daemon.process.kill()
    daemon.process.wait()
    start_daemon()



def proc_status(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            return status.read()
    except OSError as error:
        return str(error)


def read_text(path):
    try:
        with open(path, errors="replace") as text:
            return text.read()
    except OSError:
        return ""



class AcrossRestarts(unittest.TestCase):
    """The daemon's own crash and restart: what it made is adopted, removed
    exactly, or cleaned up; what it did not make is never touched."""

    def setUp(self):
        import grpc
        import client_pb2
        import client_pb2_grpc
        self.grpc = grpc
        self.pb = client_pb2
        self.client_pb2_grpc = client_pb2_grpc
        self.connect()

    def connect(self):
        self.channel = self.grpc.insecure_channel(harness.TARGET)
        self.stub = self.client_pb2_grpc.DesktopDaemonServiceStub(self.channel)

    def restart(self):
        self.channel.close()
        crash_and_restart_daemon()
        self.connect()

    def tearDown(self):
        self.channel.close()

    def create(self, name, port, dns=""):
        private_key = run("wg", "genkey").strip()
        peer_key = run("wg", "genkey").strip()
        peer = self.pb.Peer(public_key=harness_hex(run("wg", "pubkey", input_text=peer_key + "\n").strip()),
                            endpoint=PEER_SIDE + ":51820", allowed_ips=["0.0.0.0/0"])
        request = self.pb.CreateInterfaceRequest(
            config=self.pb.InterfaceConfig(name=name, prvkey=private_key, address="192.0.2.1/24", port=port,
                                           peers=[peer]),
            dns=dns)
        self.stub.CreateInterface(request, timeout=30)

    def remove(self, name):
        self.stub.RemoveInterface(self.pb.RemoveInterfaceRequest(interface_name=name), timeout=30)

    def test_two_adopted_full_tunnels_one_removed_keeps_the_others_rules(self):
        self.create("wgr0", 51830)
        self.create("wgr1", 51831)
        rules = run("ip", "rule", "show")
        self.assertIn("not from all fwmark 0xca6c lookup 51820", rules)
        self.assertIn("not from all fwmark 0xca6d lookup 51821", rules)
        first, second = harness.wireguard_go_of("wgr0"), harness.wireguard_go_of("wgr1")

        self.restart()
        daemon.wait_for_output("Interface wgr0 of an earlier run is adopted (userspace backend)")
        daemon.wait_for_output("Interface wgr1 of an earlier run is adopted (userspace backend)")
        self.assertEqual((harness.wireguard_go_of("wgr0"), harness.wireguard_go_of("wgr1")), (first, second))

        self.remove("wgr0")
        self.assertNotIn("wgr0", harness.link_names())
        self.assertTrue(harness.eventually(lambda: harness.process_gone(first)),
                        "the adopted wireguard-go did not end: %s\n%s" % (proc_status(first), daemon.stdout()[-3000:]))
        rules = run("ip", "rule", "show")
        self.assertNotIn("0xca6c", rules)
        self.assertIn("not from all fwmark 0xca6d lookup 51821", rules)
        self.assertIn("from all lookup main suppress_prefixlength 0", rules, "the other full tunnel still needs it")
        stream = self.stub.ReadInterfaceData(self.pb.ReadInterfaceDataRequest(interface_name="wgr1"), timeout=30)
        self.assertEqual(next(stream).listen_port, 51831)
        stream.cancel()

        self.remove("wgr1")
        self.assertTrue(harness.eventually(lambda: harness.process_gone(second)),
                        "the adopted wireguard-go did not end: %s\n%s" % (proc_status(second), daemon.stdout()[-3000:]))
        self.assertNotIn("wgr1", harness.link_names())
        rules = run("ip", "rule", "show")
        self.assertNotIn("fwmark", rules)
        self.assertNotIn("suppress_prefixlength", rules)

    def test_wireguard_go_whose_peer_is_unreachable_outlives_a_stopped_daemon(self):
        # No route to the endpoint: every handshake try (each second, for the
        # keepalive) writes an error line, also while no daemon runs.
        peer_key = run("wg", "genkey").strip()
        peer = self.pb.Peer(public_key=harness_hex(run("wg", "pubkey", input_text=peer_key + "\n").strip()),
                            endpoint="203.0.113.77:51820", allowed_ips=["192.0.2.77/32"],
                            persistent_keepalive_interval=1)
        self.stub.CreateInterface(self.pb.CreateInterfaceRequest(config=self.pb.InterfaceConfig(
            name="wgr4", prvkey=run("wg", "genkey").strip(), address="192.0.2.1/24", port=51834, peers=[peer])),
            timeout=30)
        child = harness.wireguard_go_of("wgr4")
        output = "/run/wireguard/wgr4.output"
        time.sleep(2)  # a few handshake tries while the daemon runs

        self.channel.close()
        daemon.stop()
        written = len(read_text(output))
        # The child keeps writing its error lines with nobody reading them,
        # and lives on: the first of the two that fails ends the wait.
        harness.eventually(lambda: harness.process_gone(child) or len(read_text(output)) > written + 200, timeout=30)
        self.assertFalse(harness.process_gone(child), "wireguard-go died with the daemon gone: %s" % proc_status(child))
        self.assertIn("ERROR", read_text(output), "wireguard-go wrote no error line")
        self.assertGreater(len(read_text(output)), written + 200, "no output written with the daemon gone")
        limits = read_text("/proc/%d/limits" % child)
        self.assertRegex(limits, r"Max file size +1048576 +1048576 +bytes")

        start_daemon()
        self.connect()
        daemon.wait_for_output("Interface wgr4 of an earlier run is adopted (userspace backend)")
        self.assertEqual(harness.wireguard_go_of("wgr4"), child)
        self.remove("wgr4")
        self.assertTrue(harness.eventually(lambda: harness.process_gone(child)))
        self.assertNotIn("wgr4", harness.link_names())
        self.assertFalse(os.path.exists(output), "the adopted wireguard-go's output file outlived its interface")

    def test_tunnel_gone_while_the_daemon_was_down_is_cleaned_up_at_start(self):
        self.create("wgr2", 51832, dns="192.0.2.53")
        child = harness.wireguard_go_of("wgr2")
        daemon.process.kill()
        daemon.process.wait()
        os.kill(child, signal.SIGKILL)  # its link goes with it
        self.assertTrue(harness.eventually(lambda: "wgr2" not in harness.link_names()))
        self.channel.close()
        start_daemon()
        self.connect()
        daemon.wait_for_output("Interface wgr2 of an earlier run is gone; its rules and DNS entry were removed")
        self.assertNotIn("0xca6c", run("ip", "rule", "show"))
        self.assertNotIn("suppress_prefixlength", run("ip", "rule", "show"))
        self.assertEqual(sandbox.recorded_calls().count("resolvconf -d wgr2 -f"), 1)
        with self.assertRaises(self.grpc.RpcError) as refused:
            self.remove("wgr2")
        self.assertEqual(refused.exception.code(), self.grpc.StatusCode.INTERNAL)

    def test_impostor_socket_beside_a_veth_is_never_touched(self):
        run("ip", "link", "add", "wgr3", "type", "veth", "peer", "name", "wgr3p")
        run("ip", "rule", "add", "not", "fwmark", "51820", "table", "51820")
        os.makedirs("/var/run/wireguard", mode=0o700, exist_ok=True)
        impostor = subprocess.Popen([sys.executable, "-c", IMPOSTOR, "/var/run/wireguard/wgr3.sock"])
        try:
            self.assertTrue(harness.eventually(lambda: os.path.exists("/var/run/wireguard/wgr3.sock")))
            with self.assertRaises(self.grpc.RpcError) as refused:
                self.remove("wgr3")
            self.assertEqual(refused.exception.code(), self.grpc.StatusCode.INTERNAL)
            self.assertIn("was not created by this daemon", refused.exception.details())
            self.assertIn("wgr3@wgr3p", harness.link_names())
            self.assertIn("not from all fwmark 0xca6c lookup 51820", run("ip", "rule", "show"))
        finally:
            impostor.kill()
            impostor.wait()
            run("ip", "link", "del", "wgr3", check=False)
            run("ip", "rule", "del", "not", "fwmark", "51820", "table", "51820", check=False)

    def test_ten_removes_log_no_error(self):
        self.restart()  # a log of this test's own
        for _ in range(10):
            self.create("wgr4", 51834)
            self.remove("wgr4")
        self.assertNotIn("exited unexpectedly", daemon.stdout())
        self.assertEqual([r for r in daemon.log_records() if r.get("level") == "ERROR"], [])
        self.assertEqual([r for r in daemon.log_records() if r.get("target") == "orvanel_nuvrel::monitor"
                          and r.get("level") in ("WARN", "ERROR")], [])


def rule_lines(version="-4"):
    """`ip rule show` as {priority: rule text}."""
    lines = {}
    for line in run("ip", version, "rule", "show").splitlines():
        priority, _, rule = line.partition(":")
        lines[int(priority)] = rule.strip()
    return lines


def priority_of(rule_text, version="-4"):
    found = [priority for priority, rule in rule_lines(version).items() if rule == rule_text]
    return found[0] if len(found) == 1 else None


STEERING = "not from all fwmark 0xca6c lookup 51820"
MAIN_TABLE = "from all lookup main suppress_prefixlength 0"


class WithoutAResolver(unittest.TestCase):
    """A host with no resolvconf command and no system bus: tunnels without
    DNS come and go; a create that asks for DNS fails at that step with the
    one message naming both providers, and its remove needs no resolver."""

    @classmethod
    def setUpClass(cls):
        global daemon
        daemon.stop()
        daemon = harness.Daemon(sandbox, path_dirs=["/usr/sbin", "/usr/bin", "/sbin", "/bin"],
                                env_overrides={"KESTRUNE_WIREGUARD_BACKEND": None,
                                               "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/kestrune-test-no-bus"})

    @classmethod
    def tearDownClass(cls):
        daemon.stop()
        start_daemon()

    def setUp(self):
        AcrossRestarts.setUp(self)
        self.assertIsNone(harness.shutil.which("resolvconf", path="/usr/sbin:/usr/bin:/sbin:/bin"))

    def tearDown(self):
        if "wgn0" in harness.link_names():
            try:
                self.remove("wgn0")
            except self.grpc.RpcError:
                pass
        self.channel.close()

    connect = AcrossRestarts.connect
    create = AcrossRestarts.create
    remove = AcrossRestarts.remove

    def test_a_tunnel_without_dns_is_created_and_removed(self):
        calls_before = sandbox.recorded_calls()
        self.create("wgn0", 51830)
        self.assertIn("wgn0", harness.link_names())
        self.assertIn("lookup 51820", run("ip", "rule", "show"))
        self.remove("wgn0")
        self.assertNotIn("wgn0", harness.link_names())
        self.assertNotIn("51820", run("ip", "rule", "show"))
        self.assertEqual(sandbox.recorded_calls(), calls_before, "no resolvconf was run")

    def test_dns_asked_for_fails_naming_both_providers_and_the_remove_after_it_clears_all(self):
        rules_before = run("ip", "rule", "show") + run("ip", "-6", "rule", "show")
        with self.assertRaises(self.grpc.RpcError) as refused:
            self.create("wgn0", 51830, dns="192.0.2.53")
        self.assertIn("DNS error: no resolvconf command, and systemd-resolved does not answer on the system bus",
                      refused.exception.details())
        # A create stops at its failing step; the client removes what it made,
        # and with no DNS set no resolver is needed for that.
        self.assertIn("wgn0", harness.link_names())
        self.remove("wgn0")
        self.assertNotIn("wgn0", harness.link_names())
        self.assertEqual(run("ip", "rule", "show") + run("ip", "-6", "rule", "show"), rules_before)
        self.assertEqual(daemon_children(), [], "no wireguard-go is left")


class BehindTheDaemonsBack(unittest.TestCase):
    """Links and rules of live tunnels changed by somebody else: a tunnel
    whose link goes is cleaned up, its rules deleted by another program are
    put back (every time, slowed down only against a tight loop). The
    daemon's own removes are left alone."""

    def setUp(self):
        AcrossRestarts.setUp(self)

    def tearDown(self):
        for name in ("wgm0", "wgm1", "wgm2"):
            if name in harness.link_names():
                try:
                    self.remove(name)
                except self.grpc.RpcError:
                    pass
        self.channel.close()

    connect = AcrossRestarts.connect
    create = AcrossRestarts.create
    remove = AcrossRestarts.remove

    def monitor_records(self, level):
        return [r["fields"]["message"] for r in daemon.log_records()
                if r.get("target") == "orvanel_nuvrel::monitor" and r.get("level") == level]

    def test_deleted_link_and_killed_wireguard_go_are_cleaned_up(self):
        self.create("wgm0", 51840, dns="192.0.2.53")
        self.create("wgm1", 51841, dns="192.0.2.53")
        self.assertIn("not from all fwmark 0xca6d lookup 51821", run("ip", "rule", "show"))
        first = harness.wireguard_go_of("wgm0")

        started = time.monotonic()
        run("ip", "link", "del", "wgm0")
        self.assertTrue(harness.eventually(lambda: "0xca6c" not in run("ip", "rule", "show")
                                   and "resolvconf -d wgm0 -f" in sandbox.recorded_calls(), timeout=10))
        print("\nlink deleted -> its rule and DNS entry gone: %.3f s" % (time.monotonic() - started), file=sys.stderr)
        daemon.wait_for_output(
            "Interface wgm0 is gone (deleted behind the daemon's back); its rules and DNS entry were removed")
        rules = run("ip", "rule", "show")
        self.assertIn(MAIN_TABLE, rules, "wgm1 keeps its own guard")
        self.assertIn("not from all fwmark 0xca6d lookup 51821", rules)
        self.assertTrue(harness.eventually(lambda: harness.process_gone(first)))
        with self.assertRaises(self.grpc.RpcError) as refused:
            self.remove("wgm0")
        self.assertEqual(refused.exception.code(), self.grpc.StatusCode.INTERNAL)
        self.assertIn("was not created by this daemon", refused.exception.details())

        started = time.monotonic()
        os.kill(harness.wireguard_go_of("wgm1"), signal.SIGKILL)
        self.assertTrue(harness.eventually(lambda: "fwmark" not in run("ip", "rule", "show")
                                   and "resolvconf -d wgm1 -f" in sandbox.recorded_calls(), timeout=10))
        print("wireguard-go killed -> its rules and DNS entry gone: %.3f s" % (time.monotonic() - started),
              file=sys.stderr)
        daemon.wait_for_output(
            "Interface wgm1 is gone (deleted behind the daemon's back); its rules and DNS entry were removed")
        daemon.wait_for_output("wireguard-go serving interface wgm1 exited unexpectedly (signal: 9 (SIGKILL))")
        self.assertNotIn("suppress_prefixlength", run("ip", "rule", "show"))
        self.assertTrue(harness.eventually(lambda: daemon_children() == []), "the child was reaped")
        self.assertEqual(sandbox.recorded_calls().count("resolvconf -d wgm1 -f"), 1)

        # The name is free again.
        self.create("wgm1", 51841)
        self.remove("wgm1")

    def test_deleted_rules_are_put_back_every_time_and_a_tight_loop_is_only_slowed(self):
        self.restart()  # a log of this test's own
        self.create("wgm2", 51842)
        steering, main = priority_of(STEERING), priority_of(MAIN_TABLE)
        self.assertIsNotNone(steering)
        self.assertIsNotNone(main)

        # Both rules at once, as a flush of only ours would.
        started = time.monotonic()
        run("ip", "rule", "del", "priority", str(steering))
        run("ip", "rule", "del", "priority", str(main))
        self.assertTrue(harness.eventually(lambda: priority_of(STEERING) == steering and priority_of(MAIN_TABLE) == main,
                                           timeout=10), rule_lines())
        print("\nrules deleted -> put back: %.3f s" % (time.monotonic() - started), file=sys.stderr)
        daemon.wait_for_output('The IPv4 rule %d "not fwmark 0xca6c lookup 51820" of interface wgm2 was deleted by '
                               "another program; it was put back (put-backs so far: 1)" % steering)
        daemon.wait_for_output('The IPv4 rule %d "lookup main suppress_prefixlength 0" of interface wgm2 was deleted '
                               "by another program; it was put back (put-backs so far: 1)" % main)

        # A program that keeps deleting it: every deletion is undone, the
        # first ten at once, the next ones one per 5 s.
        deletions = 12
        started = time.monotonic()
        for _ in range(deletions - 1):
            run("ip", "rule", "del", "priority", str(steering))
            self.assertTrue(harness.eventually(lambda: priority_of(STEERING) == steering, timeout=10), rule_lines())
        print("%d more deletions -> all put back: %.1f s" % (deletions - 1, time.monotonic() - started),
              file=sys.stderr)
        daemon.wait_for_output('The IPv4 rule %d "not fwmark 0xca6c lookup 51820" of interface wgm2 keeps being '
                               "deleted by another program: put back 10 times so far; while this goes on it is put "
                               "back at most once every 5 s" % steering)
        time.sleep(0.5)  # the log writer lags a little behind
        warnings = [m for m in self.monitor_records("WARN") if "0xca6c" in m]
        self.assertLess(len(warnings), deletions, "the put-backs' WARN lines are paced")
        self.assertEqual(len([m for m in self.monitor_records("ERROR") if "keeps being deleted" in m]), 1)
        self.assertNotIn("no longer put back", daemon.stdout())

        self.remove("wgm2")
        self.assertNotIn("fwmark", run("ip", "rule", "show"))
        self.assertNotIn("suppress_prefixlength", run("ip", "rule", "show"))

    def test_another_programs_rule_changes_cause_no_put_back(self):
        self.restart()  # a log of this test's own
        self.create("wgm2", 51842)
        steering = priority_of(STEERING)
        # 1,000 rules of another program, added and deleted in bulk: the
        # monitor's listings race with them, and nothing of ours is touched.
        added = "".join("rule add from 198.51.100.%d lookup 100 priority %d\n" % (i % 250 + 1, 2000 + i)
                        for i in range(1000))
        deleted = "".join("rule del priority %d\n" % (2000 + i) for i in range(1000))
        for _ in range(4):
            subprocess.run(["ip", "-batch", "-"], input=added, text=True, check=True)
            subprocess.run(["ip", "-batch", "-"], input=deleted, text=True, check=True)
        time.sleep(1)  # the monitor's last checks, then the log writer
        self.assertEqual([m for m in self.monitor_records("WARN") + self.monitor_records("ERROR") if "wgm2" in m], [])
        self.assertEqual(priority_of(STEERING), steering)
        self.remove("wgm2")

    restart = AcrossRestarts.restart

    def test_creates_and_removes_of_one_name_racing_leave_nothing_behind(self):
        import random
        import threading
        name, record = "wgrace", "/run/kestrune-service/wgrace.tunnel"

        def attempt(call):
            try:
                call()
            except self.grpc.RpcError:
                pass  # either order is allowed to fail; what is left is checked

        for round_number in range(50):
            create = threading.Thread(target=attempt, args=(lambda: self.create(name, 51850, dns="192.0.2.53"),))
            remove = threading.Thread(target=attempt, args=(lambda: self.remove(name),))
            create.start()
            time.sleep(random.uniform(0, 0.3))
            remove.start()
            create.join()
            remove.join()
            # Whatever the order, the host holds either the whole tunnel or none of it.
            up = name in harness.link_names()
            rules = run("ip", "rule", "show")
            self.assertEqual(os.path.exists(record), up, "round %d: link %s, record %s" % (round_number, up,
                                                                                         os.path.exists(record)))
            self.assertEqual("fwmark" in rules, up, "round %d:\n%s" % (round_number, rules))
            if up:
                self.remove(name)
        self.assertNotIn(name, harness.link_names())
        rules = run("ip", "rule", "show")
        self.assertNotIn("fwmark", rules)
        self.assertNotIn("suppress_prefixlength", rules)
        self.assertFalse(os.path.exists(record))
        calls = [line for line in sandbox.recorded_calls() if line.startswith("resolvconf") and name in line]
        self.assertTrue(calls and calls[-1].startswith("resolvconf -d"), calls[-3:])

    def test_normal_removes_are_left_to_the_daemon(self):
        self.restart()  # a log of this test's own
        for _ in range(3):
            self.create("wgm0", 51840, dns="192.0.2.53")
            self.create("wgm1", 51841)
            self.remove("wgm0")
            self.remove("wgm1")
        self.create("wgm0", 51840)
        self.remove("wgm0")
        self.assertNotIn("fwmark", run("ip", "rule", "show"))
        self.assertNotIn("suppress_prefixlength", run("ip", "rule", "show"))
        time.sleep(0.5)  # let the monitor see the last events; the log is read after
        self.assertEqual([m for m in self.monitor_records("WARN") + self.monitor_records("ERROR")
                          if "wgm0" in m or "wgm1" in m], [])


# A socket that answers every request as a device with fwmark 51820 would.
IMPOSTOR = r"""
import os, socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(8)
while True:
    connection, _ = server.accept()
    data = b""
    while not data.endswith(b"\n\n"):
        chunk = connection.recv(4096)
        if not chunk:
            break
        data += chunk
    connection.sendall(b"fwmark=51820\nerrno=0\n\n")
    connection.close()
"""

def harness_hex(base64_key):
    import base64
    return base64.b64decode(base64_key).hex()


if __name__ == "__main__":
    harness.main()
