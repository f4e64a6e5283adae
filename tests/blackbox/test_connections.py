"""Connection limits: one member of the socket's group holding many
preface-only connections cannot lock root out; the refusals are logged
(rate-limited), a connection that never completes its handshake is closed,
and idle connections are closed by the idle limit."""

import pwd
import socket
import subprocess
import sys
import time
import unittest

import harness

sandbox = None
daemon = None

setUpModule, tearDownModule = harness.module_fixtures(globals(), daemon={})

FLOOD = 1100
PER_USER = 128  # connections_per_user in src/service/connection_limits.hpp

# Opens `count` connections that each send only the client's HTTP/2 preface
# (the magic and an empty SETTINGS frame), then answers every line on its
# standard input with the number of them the daemon has closed.
HOLDER = r'''
import errno, resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
count, path = int(sys.argv[1]), sys.argv[2]
preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    try:
        s.sendall(preface)
    except OSError:
        pass  # refused at once: counted as closed below
    s.setblocking(False)
    held.append(s)
print("opened", len(held), flush=True)
ended = set()
for _ in sys.stdin:
    for index, s in enumerate(held):
        while index not in ended:
            try:
                if not s.recv(65536):
                    ended.add(index)
            except BlockingIOError:
                break
            except OSError:
                ended.add(index)
    print(len(ended), flush=True)
'''


def read_missing(name):
    """A stream for a name without device ends OK at once: the call is served."""
    import grpc
    import client_pb2 as pb
    import client_pb2_grpc
    with grpc.insecure_channel(harness.TARGET) as channel:
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        return list(stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=name), timeout=30))


class Holder:
    def __init__(self, user, count):
        entry = pwd.getpwnam(user)
        self.uid = entry.pw_uid
        self.process = subprocess.Popen(
            ["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--init-groups",
             "--inh-caps=-all", "--bounding-set=-all", sys.executable, "-c", HOLDER, str(count), harness.SOCKET_PATH],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line == "opened %d\n" % count, line

    def closed(self):
        self.process.stdin.write("count\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def wait_closed(self, at_least, timeout):
        deadline = time.monotonic() + timeout
        while True:
            closed = self.closed()
            if closed >= at_least or time.monotonic() > deadline:
                return closed
            time.sleep(0.2)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class Limits(unittest.TestCase):
    def test_a_flooding_member_leaves_root_served_and_idle_connections_close(self):
        holder = Holder(harness.MEMBER, FLOOD)
        try:
            # Everything beyond the member's cap is refused at once.
            self.assertGreaterEqual(holder.wait_closed(FLOOD - PER_USER, 60), FLOOD - PER_USER)
            self.assertEqual(read_missing("wgroot"), [])
            daemon.wait_for_record("Failed to retrieve network usage stats for interface wgroot: ")
            refusals = [m for (level, m, _) in daemon.service_records() if m.startswith("Refused a connection")]
            self.assertTrue(refusals)
            self.assertTrue(refusals[0].startswith("Refused a connection from uid %d: user %d holds %d connections, "
                                                   "the most one user may hold" % (holder.uid, holder.uid, PER_USER)),
                            refusals[0])
            self.assertEqual({level for (level, m, _) in daemon.service_records()
                              if m.startswith("Refused a connection")}, {"WARN"})
            # Hundreds of refusals, a handful of lines.
            self.assertLessEqual(len(refusals), 10, refusals)
            # The admitted ones completed their handshake and then stayed
            # idle: the idle limit closes every one of them.
            self.assertEqual(holder.wait_closed(FLOOD, 240), FLOOD)
        finally:
            holder.stop()
        self.assertEqual(read_missing("wgafter"), [])

    def test_a_connection_without_handshake_is_closed(self):
        silent = socket.socket(socket.AF_UNIX)
        silent.connect(harness.SOCKET_PATH)
        silent.sendall(b"PRI * HTTP/2.0\r\n")  # part of the preface, then nothing
        silent.settimeout(120)
        try:
            # Closed with the unread preface in its queue: a reset, or an end.
            try:
                ended = silent.recv(65536)
            except ConnectionResetError:
                ended = b""
            self.assertEqual(ended, b"")
        finally:
            silent.close()
        daemon.wait_for_record("Closed 1 connections that did not complete the HTTP/2 handshake within 5 s")


if __name__ == "__main__":
    harness.main()
