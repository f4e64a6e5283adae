"""The tunnel records under /run/kestrune-service, as the daemon reads them
at start: only regular files are read (a FIFO must not hang the start), and
a record's wireguard-go is adopted only if the recorded process is one,
serving that name: a hand-written record cannot make the daemon take over
a TUN or signal a process that is not its own.
"""

import os
import subprocess
import unittest

import harness

sandbox = None

setUpModule, tearDownModule = harness.module_fixtures(globals())

STATE = "/run/kestrune-service"


def start_time_of(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[19])


def write_record(name, text):
    os.makedirs(STATE, mode=0o700, exist_ok=True)
    with open(os.path.join(STATE, name + ".tunnel"), "w") as record:
        record.write(text)


class Records(unittest.TestCase):
    def setUp(self):
        self.daemon = None
        subprocess.run(["rm", "-rf", STATE], check=True)

    def tearDown(self):
        if self.daemon is not None:
            self.daemon.stop()
        subprocess.run(["rm", "-rf", STATE], check=True)

    def test_only_regular_files_are_read_and_a_fifo_does_not_hang_the_start(self):
        os.makedirs(STATE, mode=0o700)
        os.mkfifo(os.path.join(STATE, "x.tunnel"))
        outside = os.path.join(sandbox.root, "elsewhere")
        with open(outside, "w") as record:
            record.write("version=1\nname=wgl0\nbackend=kernel\ncreated=1\nfwmark=0\ndns=1\n")
        os.symlink(outside, os.path.join(STATE, "wgl0.tunnel"))

        self.daemon = harness.Daemon(sandbox)  # fails if the start does not come to serving

        for name in ("x.tunnel", "wgl0.tunnel"):
            self.daemon.wait_for_output("Ignoring the tunnel record %s/%s: it is not a regular file" % (STATE, name))
        # The log file's writer lags behind the console.
        def ignored():
            return [r["level"] for r in self.daemon.log_records()
                    if r["fields"]["message"].startswith("Ignoring the tunnel record ")]
        harness.eventually(lambda: len(ignored()) >= 2, timeout=10)
        self.assertEqual(sorted(ignored()), ["WARN", "WARN"])
        # The linked record named a tunnel: nothing was done for it.
        self.assertNotIn("resolvconf -d wgl0 -f", sandbox.recorded_calls())
        self.assertTrue(os.path.exists(outside))

    def test_a_second_daemon_leaves_the_serving_daemons_records_alone(self):
        self.daemon = harness.Daemon(sandbox)
        # The serving daemon's record of a tunnel whose link is gone: a start
        # that took over the records would clean up after it.
        write_record("wgg0", "version=1\nname=wgg0\nbackend=kernel\ncreated=1\nfwmark=0\ndns=1\n")
        second = harness.Daemon(sandbox, wait=False)
        try:
            self.assertEqual(second.process.wait(timeout=10), 1)
        finally:
            second.stop()
        self.assertIn("is served by a running daemon; not taking it over", second.stderr())
        self.assertTrue(os.path.exists(os.path.join(STATE, "wgg0.tunnel")))
        self.assertNotIn("wgg0", second.stdout())
        self.assertNotIn("resolvconf -d wgg0", sandbox.recorded_calls())

    def test_a_record_naming_an_unrelated_process_and_a_tun_is_not_adopted(self):
        subprocess.run(["ip", "tuntap", "add", "wgx0", "mode", "tun"], check=True)
        bystander = subprocess.Popen(["sleep", "300"])
        try:
            write_record("wgx0", "version=1\nname=wgx0\nbackend=userspace\ncreated=1\nfwmark=0\ndns=0\nchild=%d %d\n"
                         % (bystander.pid, start_time_of(bystander.pid)))
            self.daemon = harness.Daemon(sandbox)
            self.daemon.wait_for_output("Process %d of the record of interface wgx0 is no wireguard-go serving it; "
                                        "it is left alone" % bystander.pid)
            self.daemon.wait_for_output("Interface wgx0 of an earlier run is gone")
            self.assertNotIn("Interface wgx0 of an earlier run is adopted", self.daemon.stdout())

            import grpc
            import client_pb2
            import client_pb2_grpc
            with grpc.insecure_channel(harness.TARGET) as channel:
                stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
                with self.assertRaises(grpc.RpcError):
                    stub.RemoveInterface(client_pb2.RemoveInterfaceRequest(interface_name="wgx0"), timeout=60)

            self.assertIsNone(bystander.poll(), "the unrelated process was signalled")
            self.assertIn("wgx0", harness.link_names(), "the TUN that is not ours was deleted")
        finally:
            bystander.kill()
            bystander.wait()
            subprocess.run(["ip", "link", "del", "wgx0"], check=False)


if __name__ == "__main__":
    harness.main()
