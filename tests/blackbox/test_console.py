"""The console: the readable multi-line layout on a terminal or a file, and
one line per event led by its syslog priority when standard output is the
systemd journal, so that journald files each event as one entry at its
priority."""

import os
import re
import unittest

import harness

sandbox = None

JOURNAL_LINE = re.compile(r"<(\d)>(ERROR|WARN|INFO|DEBUG) ")
PRIORITIES = {"ERROR": "3", "WARN": "4", "INFO": "6", "DEBUG": "7"}
REMOVE_FAILURE = "Failed to remove WireGuard interface nosuch0: "


setUpModule, tearDownModule = harness.module_fixtures(globals())


def failed_remove():
    """A call that fails on any host: no link of that name in our namespace."""
    import grpc
    import client_pb2 as pb
    import client_pb2_grpc
    with grpc.insecure_channel(harness.TARGET) as channel:
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        try:
            stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name="nosuch0"), timeout=10)
        except grpc.RpcError as error:
            return error.code()
    return None


class ConsoleLayout(unittest.TestCase):
    def run_daemon(self, **options):
        daemon = harness.Daemon(sandbox, **options)
        try:
            import grpc
            self.assertEqual(failed_remove(), grpc.StatusCode.INTERNAL)
            daemon.wait_for_output(REMOVE_FAILURE)
        finally:
            daemon.stop()
        return daemon.stdout()

    def test_journal_gets_one_line_per_event_with_its_priority(self):
        # Colour is on as far as NO_COLOR goes: the journal still gets none.
        out = self.run_daemon(env_overrides={"NO_COLOR": None}, stdout_is_journal=True)
        lines = out.splitlines()
        self.assertNotIn("\x1b", out)
        self.assertTrue(lines)
        for line in lines:
            match = JOURNAL_LINE.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(match.group(1), PRIORITIES[match.group(2)], line)
        self.assertTrue(any(re.fullmatch(r"<6>INFO kestrune_client::service: .*started, listening on socket.*", line)
                            for line in lines), out)
        errors = [line for line in lines if line.startswith("<3>ERROR ")]
        self.assertEqual(len(errors), 1, out)
        self.assertTrue(errors[0].startswith("<3>ERROR remove_interface{interface_name: nosuch0}: "
                                             "kestrune_client::service: " + REMOVE_FAILURE), errors[0])

    def test_elsewhere_the_readable_layout_stays(self):
        cases = [
            ("no journal, colour", {"NO_COLOR": None}, False, True),
            ("no journal, NO_COLOR", {}, False, False),
            # A JOURNAL_STREAM inherited from a parent whose output went to the
            # journal does not describe this output.
            ("stale JOURNAL_STREAM", {"JOURNAL_STREAM": "%d:%d" % (os.stat("/").st_dev, os.stat("/").st_ino)},
             False, False),
        ]
        for label, overrides, journal, coloured in cases:
            with self.subTest(label):
                out = self.run_daemon(env_overrides=overrides, stdout_is_journal=journal)
                self.assertIsNone(JOURNAL_LINE.match(out), out[:200])
                self.assertEqual("\x1b[" in out, coloured)
                plain = re.sub(r"\x1b\[[0-9;]*m", "", out)
                self.assertIn("ERROR kestrune_client::service: " + REMOVE_FAILURE, plain)
                self.assertIn("\n    in remove_interface with interface_name: nosuch0\n", plain)


if __name__ == "__main__":
    harness.main()
