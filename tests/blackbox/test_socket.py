"""The control socket: stale entries, mode and group from the start, who may
connect, the missing-group failure and the start-up log."""

import grp
import json
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness

sandbox = None


setUpModule, tearDownModule = harness.module_fixtures(globals())


def clear_socket_path():
    path = harness.SOCKET_PATH
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


class SocketFile(unittest.TestCase):
    def setUp(self):
        clear_socket_path()
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        clear_socket_path()

    def assert_serving_socket(self):
        info = os.lstat(harness.SOCKET_PATH)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o660)
        self.assertEqual(info.st_gid, grp.getgrnam("kestrune").gr_gid)
        self.assertEqual(info.st_uid, os.geteuid())

    def test_mode_and_group_and_never_open_to_others(self):
        # A separate process watches the path while the daemon starts.
        watcher_code = ("import os, select, stat, sys\n"
                        "seen = set()\n"
                        "print('ready', flush=True)\n"
                        "while not (seen and select.select([sys.stdin], [], [], 0)[0]):\n"
                        "    try:\n"
                        "        seen.add(stat.S_IMODE(os.lstat(%r).st_mode))\n"
                        "    except FileNotFoundError:\n"
                        "        pass\n"
                        "print(sorted(seen))\n" % harness.SOCKET_PATH)
        watcher = subprocess.Popen([sys.executable, "-c", watcher_code], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        self.assertEqual(watcher.stdout.readline(), "ready\n")
        try:
            self.daemon = harness.Daemon(sandbox)
        finally:
            seen = eval(watcher.communicate("stop\n", timeout=10)[0])
        self.assert_serving_socket()
        self.assertIn(0o660, seen)
        self.assertEqual([mode for mode in seen if mode & 0o007], [])

    def test_leftover_socket_is_replaced(self):
        leftover = socket.socket(socket.AF_UNIX)
        leftover.bind(harness.SOCKET_PATH)
        leftover.close()
        self.daemon = harness.Daemon(sandbox)
        self.assert_serving_socket()

    def test_regular_file_is_replaced(self):
        with open(harness.SOCKET_PATH, "w") as stale:
            stale.write("stale")
        self.daemon = harness.Daemon(sandbox)
        self.assert_serving_socket()

    def test_symlink_to_existing_file_is_removed(self):
        target = os.path.join(sandbox.root, "target")
        open(target, "w").close()
        os.symlink(target, harness.SOCKET_PATH)
        self.daemon = harness.Daemon(sandbox)
        self.assert_serving_socket()
        self.assertTrue(os.path.exists(target))

    def test_directory_makes_the_start_fail(self):
        os.mkdir(harness.SOCKET_PATH)
        daemon = harness.Daemon(sandbox, wait=False)
        self.assertEqual(daemon.process.wait(timeout=10), 1)
        self.assertEqual(daemon.stderr(), "Error: Is a directory (os error 21)\n")
        self.assertTrue(os.path.isdir(harness.SOCKET_PATH))

    def test_start_up_log_order(self):
        self.daemon = harness.Daemon(sandbox)
        lines = ["Starting Kestrune interface management daemon",
                 "Kestrune daemon version 1.5.3 started, listening on socket /var/run/orvanel.socket",
                 "Kestrune daemon configuration: Config { "]
        # The socket answers before the last line is written.
        self.daemon.wait_for_output(lines[-1])
        out = self.daemon.stdout()
        positions = [out.find(line) for line in lines]
        self.assertNotIn(-1, positions, out)
        self.assertEqual(positions, sorted(positions))

    def test_start_up_lines_in_the_file(self):
        self.daemon = harness.Daemon(sandbox, args=("-p", "7"))
        config = 'Config { log_level: "trace", log_dir: "%s", stats_period: 7 }' % self.daemon.log_dir
        self.daemon.wait_for_record("Kestrune daemon configuration: ")
        self.assertEqual(self.daemon.service_records(), [
            ("DEBUG", "Starting Kestrune interface management daemon", None),
            ("INFO", "Kestrune daemon version 1.5.3 started, listening on socket /var/run/orvanel.socket", None),
            ("DEBUG", "Kestrune daemon configuration: " + config, None),
        ])

    def test_empty_values_are_values(self):
        # An empty log level is taken as given (the configuration line shows
        # it) and leaves the console at the default level: INFO, not DEBUG.
        for args, environment in ((["--log-level="], {"ORVANEL_LOG_LEVEL": "debug"}),
                                  (["--log-level", ""], {}),
                                  ([], {"ORVANEL_LOG_LEVEL": ""})):
            with self.subTest(args=args, environment=environment):
                clear_socket_path()
                daemon = harness.Daemon(sandbox, log_level=None, args=args, env_overrides=environment)
                try:
                    daemon.wait_for_record("Kestrune daemon configuration: ")
                    self.assertIn('Kestrune daemon configuration: Config { log_level: "", ',
                                  [r[1] for r in daemon.service_records()][-1])
                    out = daemon.stdout()
                    self.assertIn("Kestrune daemon version 1.5.3 started", out)
                    self.assertNotIn("Starting Kestrune interface management daemon", out)
                    self.assertEqual(daemon.stderr(), "")
                finally:
                    daemon.stop()

    def test_empty_stats_period_is_refused(self):
        for args, environment in ((["--stats-period="], {}), ([], {"ORVANEL_STATS_PERIOD": ""})):
            with self.subTest(args=args, environment=environment):
                daemon = harness.Daemon(sandbox, args=args, env_overrides=environment, wait=False)
                try:
                    self.assertEqual(daemon.process.wait(timeout=10), 2)
                finally:
                    daemon.stop()
                self.assertTrue(daemon.stderr().startswith("error: --stats-period: invalid value ''"),
                                daemon.stderr())
                self.assertFalse(os.path.lexists(harness.SOCKET_PATH))

    def test_second_daemon_refuses_a_served_path(self):
        self.daemon = harness.Daemon(sandbox)
        served = os.lstat(harness.SOCKET_PATH).st_ino
        second = harness.Daemon(sandbox, wait=False)
        try:
            self.assertEqual(second.process.wait(timeout=10), 1)
            self.assertEqual(second.stderr(),
                             "Error: socket /var/run/orvanel.socket is served by a running daemon; not taking it over\n")
        finally:
            second.stop()
        self.assertEqual(os.lstat(harness.SOCKET_PATH).st_ino, served)
        self.assert_serving_socket()

    def test_first_daemon_keeps_serving_after_a_refused_second_start(self):
        import grpc
        import client_pb2 as pb
        import client_pb2_grpc
        self.daemon = harness.Daemon(sandbox)
        first_log = self.daemon
        with grpc.insecure_channel(harness.TARGET) as channel:
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)

            def read(name):
                # A stream for a name without device ends OK at once.
                return list(stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=name), timeout=10))

            self.assertEqual(read("wgbefore"), [])
            second = harness.Daemon(sandbox, wait=False)
            try:
                self.assertEqual(second.process.wait(timeout=10), 1)
            finally:
                second.stop()
            self.assertEqual(read("wgafter"), [])
            first_log.wait_for_record("Failed to retrieve network usage stats for interface wgafter: ")
        # A fresh connection reaches the first daemon too.
        with grpc.insecure_channel(harness.TARGET) as channel:
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            self.assertEqual(list(stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wgfresh"),
                                                         timeout=10)), [])
        first_log.wait_for_record("Failed to retrieve network usage stats for interface wgfresh: ")


def connect_as(user):
    """Connects to the socket as `user` with its real groups; returns errno or 0."""
    entry = pwd.getpwnam(user)
    probe = ("import errno, socket, sys\n"
             "s = socket.socket(socket.AF_UNIX)\n"
             "try:\n    s.connect(%r)\nexcept OSError as e:\n    sys.exit(e.errno)\n" % harness.SOCKET_PATH)
    return subprocess.run(["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--init-groups",
                           "--inh-caps=-all", "--bounding-set=-all", sys.executable, "-c", probe]).returncode


class Access(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        clear_socket_path()
        cls.daemon = harness.Daemon(sandbox)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        clear_socket_path()

    def test_group_member_can_connect(self):
        self.assertEqual(connect_as(harness.MEMBER), 0)

    def test_other_user_cannot(self):
        import errno
        self.assertEqual(connect_as(harness.OUTSIDER), errno.EACCES)


class MissingCommands(unittest.TestCase):
    """With `resolvconf` and `ip` off the search path every call fails first."""

    @classmethod
    def setUpClass(cls):
        clear_socket_path()
        cls.empty = os.path.join(sandbox.root, "empty-bin")
        os.makedirs(cls.empty, exist_ok=True)
        cls.daemon = harness.Daemon(sandbox, path_dirs=[cls.empty])

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        clear_socket_path()

    def test_every_call_answers_the_setup_failure(self):
        import grpc
        import client_pb2 as pb
        import client_pb2_grpc
        expected = ("Failed to setup kernel WireGuard API for interface wg0: Required dependency not found, details: "
                    "Command `ip` required by nuvrel couldn't be found. The following directories were "
                    "checked: \"%s\"" % self.empty)
        with grpc.insecure_channel(harness.TARGET) as channel:
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            calls = [
                lambda: stub.CreateInterface(pb.CreateInterfaceRequest(config=pb.InterfaceConfig(name="wg0")),
                                             timeout=10),
                lambda: stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name="wg0"), timeout=10),
                lambda: list(stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wg0"), timeout=10)),
            ]
            for call in calls:
                with self.assertRaises(grpc.RpcError) as raised:
                    call()
                self.assertEqual((raised.exception.code(), raised.exception.details()),
                                 (grpc.StatusCode.INTERNAL, expected))
        self.daemon.wait_for_output("ERROR kestrune_client::service: " + expected)
        # The failure is logged inside the create and remove spans; the stream
        # span is opened for the stream only, so the read's line has none.
        deadline = time.monotonic() + 5
        while True:  # the file writer may lag a little behind the answers
            spans = [r[2] for r in self.daemon.service_records() if r[1] == expected]
            if len(spans) >= 3 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(spans, [{"interface_name": "wg0", "name": "create_interface"},
                                 {"interface_name": "wg0", "name": "remove_interface"},
                                 None])


class MissingGroup(unittest.TestCase):
    def setUp(self):
        clear_socket_path()
        copy = os.path.join(sandbox.root, "group-without-kestrune")
        with open("/etc/group") as group, open(copy, "w") as out:
            out.writelines(line for line in group if not line.startswith("kestrune:"))
        subprocess.run(["mount", "--bind", copy, "/etc/group"], check=True)

    def tearDown(self):
        subprocess.run(["umount", "/etc/group"], check=True)
        clear_socket_path()

    def test_reports_one_line_and_exits_1(self):
        daemon = harness.Daemon(sandbox, wait=False)
        self.assertEqual(daemon.process.wait(timeout=10), 1)
        self.assertEqual(daemon.stderr(), "Error: Internal error: Group 'kestrune' not found\n")
        self.assertIn("Group 'kestrune' not found", daemon.stdout())
        self.assertTrue(stat.S_ISSOCK(os.lstat(harness.SOCKET_PATH).st_mode))

    def test_error_line_is_in_the_file_when_the_error_is_printed(self):
        log_dir = tempfile.mkdtemp(dir=sandbox.root)
        env = dict(PATH=sandbox.bin, NO_COLOR="1")
        process = subprocess.Popen([harness.DAEMON, "--log-dir", log_dir], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env, text=True)
        printed = process.stderr.readline()
        # Read at once, before the process is waited for.
        records = []
        for name in os.listdir(log_dir):
            with open(os.path.join(log_dir, name)) as log:
                records += [json.loads(line) for line in log]
        self.assertEqual(process.wait(timeout=10), 1)
        process.stderr.close()
        self.assertEqual(printed, "Error: Internal error: Group 'kestrune' not found\n")
        errors = [(r["level"], r["target"], r["fields"]["message"], "span" in r) for r in records
                  if r["level"] == "ERROR"]
        self.assertEqual(errors, [("ERROR", "kestrune_client::service", "Group 'kestrune' not found", False)])


if __name__ == "__main__":
    harness.main()
