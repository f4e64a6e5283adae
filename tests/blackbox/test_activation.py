"""Socket activation: the daemon serves the listening socket systemd hands
over as descriptor 3 (LISTEN_FDS=1, LISTEN_PID its own pid) and refuses
anything else; LISTEN_* meant for another process are not its own. Once
it serves it tells NOTIFY_SOCKET so."""

import os
import socket
import stat
import sys
import unittest

import harness

sandbox = None

setUpModule, tearDownModule = harness.module_fixtures(globals())

# Puts the descriptor named by argv[1] at 3 and sets the variables with the
# pid that the daemon will have: the wrapper's own, as it execs the daemon.
ACTIVATE = ("import os, sys\n"
            "fd = int(sys.argv[1])\n"
            "if fd != 3:\n"
            "    os.dup2(fd, 3)\n"
            "    os.close(fd)\n"
            "os.environ['LISTEN_FDS'] = '1'\n"
            "os.environ['LISTEN_PID'] = str(os.getpid())\n"
            "os.execv(sys.argv[2], sys.argv[2:])\n")

REFUSED = ("Error: the socket handed over by the service manager (descriptor 3) is not a listening Unix stream "
           "socket at /var/run/orvanel.socket\n")


def clear_socket_path():
    if os.path.lexists(harness.SOCKET_PATH):
        os.unlink(harness.SOCKET_PATH)


def start_activated(handed, wait=True):
    return harness.Daemon(sandbox, wrapper=(sys.executable, "-c", ACTIVATE, str(handed.fileno())),
                          pass_fds=(handed.fileno(),), wait=wait)


def read_missing(name):
    """A stream for a name without device ends OK at once: the call is served."""
    import grpc
    import client_pb2 as pb
    import client_pb2_grpc
    with grpc.insecure_channel(harness.TARGET) as channel:
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        return list(stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=name), timeout=10))


class Activated(unittest.TestCase):
    def setUp(self):
        clear_socket_path()

    def tearDown(self):
        clear_socket_path()

    def test_serves_the_handed_socket_with_the_usual_start_lines(self):
        handed = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        handed.bind(harness.SOCKET_PATH)
        handed.listen(16)
        os.chmod(harness.SOCKET_PATH, 0o666)  # not what the daemon would set
        before = os.lstat(harness.SOCKET_PATH)
        daemon = start_activated(handed)
        handed.close()
        try:
            self.assertEqual(read_missing("wgactivated"), [])
            daemon.wait_for_record("Failed to retrieve network usage stats for interface wgactivated: ")
            after = os.lstat(harness.SOCKET_PATH)
            self.assertEqual((after.st_ino, stat.S_IMODE(after.st_mode)), (before.st_ino, 0o666))
            config = 'Config { log_level: "trace", log_dir: "%s", stats_period: 10 }' % daemon.log_dir
            self.assertEqual(daemon.service_records()[:3], [
                ("DEBUG", "Starting Kestrune interface management daemon", None),
                ("INFO", "Kestrune daemon version 1.5.3 started, listening on socket /var/run/orvanel.socket", None),
                ("DEBUG", "Kestrune daemon configuration: " + config, None),
            ])
        finally:
            daemon.stop()

    def test_refuses_what_is_not_a_listening_unix_stream_socket(self):
        def bound_not_listening():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(harness.SOCKET_PATH)
            return s

        def datagram():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind(harness.SOCKET_PATH)
            return s

        def tcp_listener():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            s.listen(4)
            return s

        def elsewhere():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(os.path.join(sandbox.root, "other.socket"))
            s.listen(4)
            return s

        def regular_file():
            return open(os.path.join(sandbox.root, "not-a-socket"), "w")

        for make in (bound_not_listening, datagram, tcp_listener, elsewhere, regular_file):
            with self.subTest(make.__name__):
                clear_socket_path()
                handed = make()
                daemon = start_activated(handed, wait=False)
                handed.close()
                try:
                    self.assertEqual(daemon.process.wait(timeout=10), 1)
                    self.assertEqual(daemon.stderr(), REFUSED)
                finally:
                    daemon.stop()

    def test_variables_for_another_process_are_not_ours(self):
        # LISTEN_PID names someone else: the daemon binds its own socket.
        daemon = harness.Daemon(sandbox, env_overrides={"LISTEN_FDS": "1", "LISTEN_PID": "1"})
        try:
            self.assertEqual(stat.S_IMODE(os.lstat(harness.SOCKET_PATH).st_mode), 0o660)
            self.assertEqual(read_missing("wgbyhand"), [])
        finally:
            daemon.stop()


class Readiness(unittest.TestCase):
    """Type=notify: once it serves, the daemon sends READY=1 to NOTIFY_SOCKET,
    a path or a name in the abstract namespace ("@...")."""

    def setUp(self):
        clear_socket_path()

    def tearDown(self):
        clear_socket_path()

    def test_sends_ready_once_serving(self):
        path = os.path.join(sandbox.root, "notify.socket")
        abstract = "@kestrune-notify-%d" % os.getpid()
        for target in (path, abstract):
            with self.subTest(target):
                clear_socket_path()
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                listener.bind(target if target.startswith("/") else "\0" + target[1:])
                listener.settimeout(10)
                daemon = harness.Daemon(sandbox, env_overrides={"NOTIFY_SOCKET": target})
                try:
                    self.assertEqual(listener.recv(256), b"READY=1")
                    self.assertEqual(read_missing("wgnotified"), [])
                finally:
                    daemon.stop()
                    listener.close()
                    if target.startswith("/"):
                        os.unlink(target)


if __name__ == "__main__":
    harness.main()
