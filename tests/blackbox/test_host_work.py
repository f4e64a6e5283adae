"""The daemon's host work when programs and devices misbehave, with the
userspace backend (wireguard-go serves every interface) on this host's
kernel, in private namespaces:

- reads answer while creates are stuck in a slow `resolvconf` and a
  wireguard-go is stopped;
- a link that is not a wireguard-go of ours (persistent TUN, TAP, veth) is
  never taken over by a create nor deleted by a remove;
- a `resolvconf` that leaves a detached process behind has finished when it
  exits: the remove answers OK and the tunnel is gone.

Only documentation addresses are used.
"""

import base64
import os
import signal
import subprocess
import threading
import time
import unittest

import harness

sandbox = None
daemon = None

# Flag files that make the fake resolvconf misbehave, and its traces.
SLOW_ADD = "slow-add"        # `resolvconf -a` waits until RELEASE exists
RELEASE = "release"
DETACH = "detach"            # `resolvconf -d` leaves a detached sleep holding its output
DETACHED_PIDS = "detached.pids"

RESOLVCONF = """#!/bin/sh
root=%(root)s
echo "resolvconf $*" >> "$root/calls.log"
cat > /dev/null
if [ "$1" = "-a" ] && [ -e "$root/%(slow)s" ]; then
  echo "stuck $2" >> "$root/calls.log"
  while [ ! -e "$root/%(release)s" ]; do sleep 0.05; done
fi
if [ "$1" = "-d" ] && [ -e "$root/%(detach)s" ]; then
  # Exits only once the sleep is in a session of its own, holding the output.
  setsid sh -c 'echo $$ >> "$0"; exec sleep 300' "$root/%(pids)s" &
  while [ ! -s "$root/%(pids)s" ]; do sleep 0.01; done
fi
exit 0
"""


def run(*args, check=True, input_text=None):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, input=input_text).stdout


def flag(name, present):
    path = os.path.join(sandbox.root, name)
    if present:
        open(path, "w").close()
    elif os.path.exists(path):
        os.remove(path)




def addresses(name):
    return run("ip", "-o", "addr", "show", "dev", name)


def setUpModule():
    global sandbox, daemon
    if not harness.shutil.which("wireguard-go") or not os.path.exists("/dev/net/tun"):
        raise unittest.SkipTest("wireguard-go or /dev/net/tun missing")
    sandbox = harness.Sandbox()
    path = os.path.join(sandbox.bin, "resolvconf")
    with open(path, "w") as script:
        script.write(RESOLVCONF % {"root": sandbox.root, "slow": SLOW_ADD, "release": RELEASE, "detach": DETACH,
                                   "pids": DETACHED_PIDS})
    os.chmod(path, 0o755)
    subprocess.run(["protoc", "-I", harness.PROTO_DIR, "--python_out=" + sandbox.modules,
                    "--grpc_python_out=" + sandbox.modules,
                    "--plugin=protoc-gen-grpc_python=" + harness.shutil.which("grpc_python_plugin"),
                    os.path.join(harness.PROTO_DIR, "operator.proto")], check=True)
    # wireguard-go by the setting, not for want of kernel WireGuard: the
    # kernel backend is never asked about a name first.
    daemon = harness.Daemon(sandbox, path_dirs=[sandbox.bin, "/usr/sbin", "/usr/bin", "/sbin", "/bin"],
                            args=["--stats-period", "1"], env_overrides={"KESTRUNE_WIREGUARD_BACKEND": "userspace"})


def tearDownModule():
    flag(RELEASE, True)
    try:
        daemon.stop()
    finally:
        sandbox.close()


class HostWork(unittest.TestCase):
    def setUp(self):
        import grpc
        import client_pb2
        import client_pb2_grpc
        import operator_pb2
        import operator_pb2_grpc
        self.grpc = grpc
        self.pb = client_pb2
        self.ops = operator_pb2
        self.channel = grpc.insecure_channel(harness.TARGET)
        self.stub = client_pb2_grpc.DesktopDaemonServiceStub(self.channel)
        self.operator = operator_pb2_grpc.OperatorServiceStub(self.channel)
        self.created = []
        for name in (SLOW_ADD, RELEASE, DETACH):
            flag(name, False)

    def tearDown(self):
        flag(RELEASE, True)
        for name in self.created:
            try:
                self.remove(name)
            except self.grpc.RpcError:
                pass
        self.channel.close()

    def config(self, name):
        private_key = run("wg", "genkey").strip()
        peer_public = run("wg", "pubkey", input_text=run("wg", "genkey")).strip()
        peer = self.pb.Peer(public_key=base64.b64decode(peer_public).hex(), allowed_ips=["192.0.2.10/32"])
        return self.pb.InterfaceConfig(name=name, prvkey=private_key, address="192.0.2.1/24", port=0, peers=[peer])

    def create(self, name, dns="", timeout=30):
        self.created.append(name)
        self.stub.CreateInterface(self.pb.CreateInterfaceRequest(config=self.config(name), dns=dns), timeout=timeout)

    def remove(self, name, timeout=40):
        self.stub.RemoveInterface(self.pb.RemoveInterfaceRequest(interface_name=name), timeout=timeout)

    def listed(self):
        return [t.name for t in self.operator.ListTunnels(self.ops.ListTunnelsRequest(), timeout=10).tunnels]

    def test_reads_answer_while_creates_are_stuck_and_a_device_is_stopped(self):
        self.create("wgh0")
        self.create("wgs0")
        stopped = harness.wireguard_go_of("wgs0")
        self.assertIsNotNone(stopped)
        os.kill(stopped, signal.SIGSTOP)
        background = []
        done = threading.Event()

        def in_background(call):
            thread = threading.Thread(target=call, daemon=True)
            thread.start()
            background.append(thread)

        def retrying(call):
            def loop():
                while not done.is_set():
                    try:
                        call()
                    except self.grpc.RpcError:
                        time.sleep(0.1)
            return loop

        def swallow(call):
            def wrapped():
                try:
                    call()
                except self.grpc.RpcError:
                    pass
            return wrapped

        try:
            # Six clients keep asking the stopped device, as retrying
            # clients would.
            for _ in range(3):
                in_background(retrying(lambda: self.operator.GetTunnel(self.ops.GetTunnelRequest(name="wgs0"),
                                                                       timeout=10)))
                in_background(retrying(lambda: list(self.stub.ReadInterfaceData(
                    self.pb.ReadInterfaceDataRequest(interface_name="wgs0"), timeout=5))))
            flag(SLOW_ADD, True)
            for name in ("wgc0", "wgc1"):
                in_background(swallow(lambda name=name: self.create(name, dns="192.0.2.53", timeout=60)))
            self.assertTrue(harness.eventually(lambda: sum(line.startswith("stuck ")
                                                   for line in sandbox.recorded_calls()) == 2),
                            sandbox.recorded_calls())

            started = time.monotonic()
            names = self.listed()
            listed_after = time.monotonic() - started
            started = time.monotonic()
            tunnel = self.operator.GetTunnel(self.ops.GetTunnelRequest(name="wgh0"), timeout=10)
            got_after = time.monotonic() - started
            started = time.monotonic()
            stream = self.stub.ReadInterfaceData(self.pb.ReadInterfaceDataRequest(interface_name="wgh0"), timeout=10)
            first = next(stream)
            streamed_after = time.monotonic() - started
            stream.cancel()
            print("\nwith two creates stuck in resolvconf and a stopped wireguard-go: ListTunnels %.1f ms, "
                  "GetTunnel %.1f ms, first stream message %.1f ms"
                  % (listed_after * 1000, got_after * 1000, streamed_after * 1000))
            self.assertIn("wgh0", names)
            self.assertIn("wgs0", names)
            self.assertEqual(tunnel.name, "wgh0")
            self.assertEqual(len(tunnel.peers), 1)
            self.assertIsNotNone(first)
            # A generous bound: without their own pool the reads wait for
            # the stuck programs.
            for seconds in (listed_after, got_after, streamed_after):
                self.assertLess(seconds, 2.0)
        finally:
            done.set()
            flag(RELEASE, True)
            os.kill(stopped, signal.SIGCONT)
            for thread in background:
                thread.join(timeout=70)
        self.assertTrue(harness.eventually(lambda: {"wgc0", "wgc1"} <= set(self.listed())))

    def test_a_link_not_ours_is_neither_taken_by_a_create_nor_deleted_by_a_remove(self):
        cases = [
            ("ptun0", ["ip", "tuntap", "add", "ptun0", "mode", "tun"], "tun"),
            ("ptap0", ["ip", "tuntap", "add", "ptap0", "mode", "tap"], "tun"),
            ("pveth0", ["ip", "link", "add", "pveth0", "type", "veth", "peer", "name", "pveth1"], "veth"),
        ]
        for name, make, kind in cases:
            with self.subTest(name=name):
                run(*make)
                try:
                    run("ip", "addr", "add", "198.51.100.77/24", "dev", name)
                    with self.assertRaises(self.grpc.RpcError) as refused:
                        self.stub.CreateInterface(self.pb.CreateInterfaceRequest(config=self.config(name)), timeout=30)
                    self.assertEqual(refused.exception.code(), self.grpc.StatusCode.INTERNAL)
                    self.assertEqual(refused.exception.details(),
                                     'Failed to create WireGuard interface %s: Netlink error: Interface %s exists and '
                                     'is not a WireGuard link (link kind "%s")' % (name, name, kind))
                    self.assertIsNone(harness.wireguard_go_of(name))
                    self.assertIn("198.51.100.77/24", addresses(name))
                    self.assertNotIn(name, self.listed())

                    with self.assertRaises(self.grpc.RpcError):
                        self.remove(name)
                    self.assertEqual(subprocess.run(["ip", "link", "show", "dev", name],
                                                    capture_output=True).returncode, 0)
                    self.assertIn("198.51.100.77/24", addresses(name))
                finally:
                    run("ip", "link", "del", name, check=False)

    def test_a_resolvconf_that_leaves_a_detached_process_has_finished_when_it_exits(self):
        self.create("wgr0", dns="192.0.2.53")
        self.assertIn("wgr0", self.listed())
        flag(DETACH, True)
        try:
            self.remove("wgr0")
        finally:
            pids_file = os.path.join(sandbox.root, DETACHED_PIDS)
            detached = []
            if os.path.exists(pids_file):
                with open(pids_file) as pids:
                    detached = pids.read().split()
            for pid in detached:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.assertEqual(len(detached), 1, "the fake resolvconf -d did not run as planned")
        self.assertNotIn("wgr0", self.listed())
        self.assertNotIn("wgr0", harness.link_names())
        self.assertIn("resolvconf -d wgr0 -f", sandbox.recorded_calls())
        self.created.remove("wgr0")


if __name__ == "__main__":
    harness.main()
