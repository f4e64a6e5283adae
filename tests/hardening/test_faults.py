"""Faults around the daemon on this host (private namespaces, no WireGuard
module): missing commands, clients that vanish mid-call, a SIGKILL and a
restart, a log directory that vanishes or turns read-only. After each one
the daemon must still answer, and hold no more descriptors than before."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402 (found through the path above)
from harness import grpc_frame, raw_call  # noqa: E402
from daemon_probe import open_fds, settle_fds  # noqa: E402

import h2.config  # noqa: E402
import h2.connection  # noqa: E402

PREFIX = "/client.DesktopDaemonService/"
CREATE = PREFIX + "CreateInterface"
REMOVE = PREFIX + "RemoveInterface"
READ = PREFIX + "ReadInterfaceData"
MISSING = "Required dependency not found, details: "

sandbox = None


setUpModule, tearDownModule = harness.module_fixtures(globals())


def remove_body(name):
    payload = name.encode()
    return grpc_frame(bytes([(2 << 3) | 2, len(payload)]) + payload)


def assert_serves(test):
    """A fresh client still gets an answer: a remove of an invalid name."""
    response = raw_call(REMOVE, remove_body("-x"))
    test.assertEqual(response.status, 3, response.message)


def half_call(path, body, cut):
    """Opens a call, sends `cut` bytes of its body and vanishes."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(harness.SOCKET_PATH)
    conn.initiate_connection()
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":path", path),
                               (":authority", "localhost"), ("content-type", "application/grpc"),
                               ("te", "trailers")])
    if cut:
        conn.send_data(stream, body[:cut])
    sock.sendall(conn.data_to_send())
    sock.close()


class MissingCommands(unittest.TestCase):
    """Without `ip` on the search path every host call fails with the
    dependency error; without `resolvconf` only DNS work needs a resolver, so
    a remove goes on to its own answer. Either way nothing changes and the
    daemon carries on."""

    def run_without(self, missing, expected):
        path_dir = os.path.join(sandbox.root, "path-without-" + missing)
        os.makedirs(path_dir, exist_ok=True)
        for name in ("ip", "resolvconf"):
            link = os.path.join(path_dir, name)
            if name != missing and not os.path.lexists(link):
                os.symlink(os.path.join(sandbox.bin, name), link)
        daemon = harness.Daemon(sandbox, path_dirs=[path_dir])
        try:
            links = harness.link_names()
            calls = sandbox.recorded_calls()
            for _ in range(3):
                response = raw_call(REMOVE, remove_body("wg-missing"))
                self.assertEqual(response.status, 13)
                self.assertIn(expected, response.message)
            self.assertEqual(harness.link_names(), links)
            self.assertEqual(sandbox.recorded_calls(), calls)
            assert_serves(self)
        finally:
            daemon.stop()

    def test_ip_missing(self):
        self.run_without("ip", MISSING + "Command `ip` required by nuvrel couldn't be found")

    def test_resolvconf_missing(self):
        self.run_without("resolvconf", "interface wg-missing was not created by this daemon")


class VanishingClients(unittest.TestCase):
    def setUp(self):
        self.daemon = harness.Daemon(sandbox)
        self.pid = self.daemon.process.pid
        assert_serves(self)
        self.baseline = open_fds(self.pid)

    def tearDown(self):
        self.daemon.stop()

    def test_client_gone_mid_call(self):
        body = remove_body("wg-vanish")
        # After the headers, inside the frame prefix, inside the message.
        for cut in (0, 3, len(body) - 2) * 20:
            half_call(REMOVE, body, cut)
            half_call(CREATE, body, cut)
        assert_serves(self)
        self.assertLessEqual(settle_fds(self.pid, self.baseline), self.baseline)
        self.assertIsNone(self.daemon.process.poll())

    def test_client_gone_before_the_preface(self):
        for _ in range(50):
            with socket.socket(socket.AF_UNIX) as sock:
                sock.connect(harness.SOCKET_PATH)
                sock.sendall(b"PRI * HTTP/2.0\r\n")  # a preface cut short
        assert_serves(self)
        self.assertLessEqual(settle_fds(self.pid, self.baseline), self.baseline)


class KilledAndRestarted(unittest.TestCase):
    def test_sigkill_during_calls_then_restart(self):
        first = harness.Daemon(sandbox)
        held = socket.socket(socket.AF_UNIX)
        held.connect(harness.SOCKET_PATH)
        half_call(READ, remove_body("wg-killed"), 4)
        stale = os.stat(harness.SOCKET_PATH).st_ino
        first.process.send_signal(signal.SIGKILL)
        first.process.wait(timeout=10)
        held.close()
        # The dead daemon's socket file stays behind and refuses connections.
        self.assertEqual(os.stat(harness.SOCKET_PATH).st_ino, stale)
        with socket.socket(socket.AF_UNIX) as probe:
            self.assertRaises(ConnectionRefusedError, probe.connect, harness.SOCKET_PATH)

        second = harness.Daemon(sandbox)
        try:
            self.assertNotEqual(os.stat(harness.SOCKET_PATH).st_ino, stale)
            for _ in range(5):
                assert_serves(self)
        finally:
            second.stop()


class LogDirectoryFaults(unittest.TestCase):
    """A failed file write loses the event, never the call."""

    def test_log_directory_removed_while_serving(self):
        daemon = harness.Daemon(sandbox)
        try:
            subprocess.run(["rm", "-rf", daemon.log_dir], check=True)
            for _ in range(20):
                assert_serves(self)
            self.assertIsNone(daemon.process.poll())
        finally:
            daemon.stop()

    def test_log_file_system_full_while_serving(self):
        # A tiny file system under the log directory, and with it the console
        # output the harness captures there: both writers start failing.
        log_dir = os.path.join(sandbox.root, "full-logs")
        os.makedirs(log_dir)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", log_dir], check=True)
        make_temp_dir = tempfile.mkdtemp
        tempfile.mkdtemp = lambda **_: log_dir  # the harness puts its daemon's logs there
        try:
            daemon = harness.Daemon(sandbox)
        finally:
            tempfile.mkdtemp = make_temp_dir
        try:
            for _ in range(300):
                assert_serves(self)
            free = os.statvfs(log_dir)
            self.assertLess(free.f_bavail * free.f_frsize, 4096, "the log file system never filled up")
            for _ in range(20):
                assert_serves(self)
            self.assertIsNone(daemon.process.poll())
        finally:
            daemon.stop()
            subprocess.run(["umount", log_dir], check=True)


if __name__ == "__main__":
    harness.main()
