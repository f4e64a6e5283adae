"""Runs logging_probe (the real logging set-up in a small program) and reads
back the console output and the JSON-lines file."""

import datetime
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

PROBE = sys.argv.pop(1)
KEY_ORDER = ["timestamp", "level", "fields", "target", "span", "spans"]
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z$")


def run_probe(log_dir, log_level="info", bulk=0, **environment):
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "KESTRUNE_LOG")}
    env["GRPC_VERBOSITY"] = "ERROR"  # the logging set-up overrides it
    env.update(environment)
    return subprocess.run([PROBE, str(log_dir), log_level, str(bulk)], env=env, capture_output=True, timeout=60)


def read_lines(log_dir):
    """Every file line as a list of (key, value) pairs, in file order."""
    files = list(pathlib.Path(log_dir).iterdir())
    assert len(files) == 1, files
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    assert files[0].name in ("orvanel-service.log." + today,), files[0].name
    text = files[0].read_bytes().decode("utf-8")
    assert text.endswith("\n")
    return [json.loads(line, object_pairs_hook=list) for line in text.splitlines()]


def message(pairs):
    return dict(dict(pairs)["fields"])["message"]


class Probe(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.log_dir = pathlib.Path(self.temp.name) / "missing" / "parents"

    def tearDown(self):
        self.temp.cleanup()

    def run_default(self, **kwargs):
        result = run_probe(self.log_dir, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result, read_lines(self.log_dir)

    def test_file_lines_are_json_with_keys_in_order(self):
        _, lines = self.run_default()
        for pairs in lines:
            keys = [key for key, _ in pairs]
            self.assertEqual(keys, [key for key in KEY_ORDER if key in keys])
            fields = dict(pairs)["fields"]
            self.assertEqual(fields[0][0], "message")
            self.assertRegex(dict(pairs)["timestamp"], TIMESTAMP)
            for forbidden in ("thread", "threadName", "threadId", "file", "line", "filename", "line_number"):
                self.assertNotIn(forbidden, keys)

    def test_file_holds_debug_and_above_and_never_trace(self):
        _, lines = self.run_default(log_level="trace", KESTRUNE_LOG="trace")
        grpc_levels = {dict(pairs)["level"] for pairs in lines if dict(pairs)["target"] == "grpc"}
        self.assertLessEqual(grpc_levels, {"INFO", "ERROR"})
        ours = ("grpc info line", "grpc debug line")
        lines = [pairs for pairs in lines if dict(pairs)["target"] != "grpc" or message(pairs) in ours]
        messages = [message(pairs) for pairs in lines]
        self.assertEqual(
            messages,
            ["outside any span", "inside spans", "library debug 7", "on another thread", "grpc info line", "an error"],
        )
        levels = [dict(pairs)["level"] for pairs in lines]
        self.assertEqual(levels, ["INFO", "DEBUG", "DEBUG", "WARN", "INFO", "ERROR"])

    def test_span_keys_inside_spans_only(self):
        _, lines = self.run_default()
        by_message = {message(pairs): dict(pairs) for pairs in lines}
        self.assertNotIn("span", by_message["outside any span"])
        self.assertNotIn("spans", by_message["outside any span"])
        inside = by_message["inside spans"]
        self.assertEqual(inside["span"], [("attempt", 1), ("name", "configure")])
        self.assertEqual(
            inside["spans"],
            [[("interface_name", "wg0"), ("name", "create_interface")], [("attempt", 1), ("name", "configure")]],
        )
        self.assertEqual(
            inside["fields"],
            [("message", "inside spans"), ("peers", 2), ("note", 'tab\there "quoted" \ufffd')],
        )
        self.assertEqual(by_message["on another thread"]["spans"], inside["spans"])
        self.assertEqual(by_message["library debug 7"]["spans"], inside["spans"])

    def test_host_library_records_carry_their_origin(self):
        _, lines = self.run_default()
        record = next(dict(pairs) for pairs in lines if message(pairs) == "library debug 7")
        self.assertEqual(record["target"], "orvanel_nuvrel::netlink")
        fields = record["fields"]
        self.assertEqual([key for key, _ in fields], ["message", "log.target", "log.module_path", "log.file", "log.line"])
        fields = dict(fields)
        self.assertEqual(fields["log.target"], "orvanel_nuvrel::netlink")
        self.assertTrue(fields["log.file"].endswith("logging_probe.cpp"), fields["log.file"])
        self.assertIsInstance(fields["log.line"], int)

    def test_console_follows_log_level_and_holds_grpc_at_info(self):
        result, _ = self.run_default(log_level="info", NO_COLOR="1")
        out = result.stdout.decode()
        for shown in ("outside any span", "on another thread", "grpc info line", "an error"):
            self.assertIn(shown, out)
        for hidden in ("inside spans", "library debug", "grpc debug line", "trace"):
            self.assertNotIn(hidden, out)
        self.assertRegex(out, r"  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kestrune_client::service: on another thread\n"
                              r"    at .*logging_probe\.cpp:\d+\n"
                              r"    in configure with attempt: 1\n"
                              r"    in create_interface with interface_name: wg0\n")

    def test_console_debug_level_and_the_filter_variable(self):
        result, _ = self.run_default(log_level="debug", NO_COLOR="1")
        out = result.stdout.decode()
        self.assertIn("inside spans", out)
        self.assertIn("library debug 7", out)
        self.assertNotIn("grpc debug line", out)
        self.assertNotIn("trace", out)

        result = run_probe(self.log_dir, "debug", NO_COLOR="1", KESTRUNE_LOG="error,grpc=debug")
        out = result.stdout.decode()
        self.assertIn("an error", out)
        self.assertIn("grpc debug line", out)
        self.assertNotIn("outside any span", out)

    def test_an_unparseable_filter_variable_falls_back_to_log_level(self):
        for value in ("error,grpc=loud", b"error,\xff=info"):
            with self.subTest(value=value):
                result = run_probe(self.log_dir, "debug", NO_COLOR="1", KESTRUNE_LOG=value)
                out = result.stdout.decode()
                self.assertIn("inside spans", out)
                self.assertNotIn("ignoring", result.stderr.decode())

    def test_bad_log_level_directives_are_skipped_with_one_line_each(self):
        result, _ = self.run_default(log_level="verbose,orvanel_nuvrel=debug", NO_COLOR="1")
        stderr = result.stderr.decode().splitlines()
        self.assertEqual(stderr[0], "ignoring `verbose`: invalid level `verbose`, expected a level: trace, debug, info, warn, error or off")
        out = result.stdout.decode()
        self.assertIn("library debug 7", out)  # the other directives apply
        # Without a valid bare level the default level info stands.
        self.assertIn("outside any span", out)
        self.assertIn("an error", out)
        self.assertNotIn("inside spans", out)

    def test_a_filter_without_a_default_level_keeps_info_and_above(self):
        # (log level, KESTRUNE_LOG, whether the host library's DEBUG line shows)
        cases = [("orvanel_nuvrel=debug", None, True), ("", None, False), (",", None, False),
                 ("debug", "orvanel_nuvrel=debug", True)]
        for log_level, variable, library_debug in cases:
            with self.subTest(log_level=log_level, variable=variable):
                environment = {"NO_COLOR": "1"}
                if variable is not None:
                    environment["KESTRUNE_LOG"] = variable
                result, _ = self.run_default(log_level=log_level, **environment)
                out = result.stdout.decode()
                for shown in ("outside any span", "on another thread", "an error", "grpc info line"):
                    self.assertIn(shown, out)
                self.assertEqual("library debug 7" in out, library_debug)
                self.assertNotIn("inside spans", out)
                self.assertNotIn("grpc debug line", out)

    def test_no_color(self):
        for value, coloured in ((None, True), ("", True), ("1", False)):
            with self.subTest(NO_COLOR=value):
                environment = {} if value is None else {"NO_COLOR": value}
                result = run_probe(self.log_dir, **environment)
                self.assertEqual(b"\x1b[" in result.stdout, coloured)
                self.assertIn(b"outside any span", result.stdout)

    def test_release_drains_every_queued_line(self):
        _, lines = self.run_default(bulk=20000)
        bulk = [message(pairs) for pairs in lines if message(pairs).startswith("bulk ")]
        self.assertEqual(bulk, ["bulk %d" % i for i in range(20000)])

    def test_two_starts_append_to_the_same_file(self):
        self.run_default()
        _, lines = self.run_default()
        self.assertEqual([message(pairs) for pairs in lines].count("outside any span"), 2)

    def test_second_set_up_in_one_process_fails(self):
        result, _ = self.run_default()
        self.assertIn("second start: failed to set global default subscriber", result.stderr.decode())

    def test_unusable_log_directory_stops_start_up(self):
        blocker = pathlib.Path(self.temp.name) / "file"
        blocker.write_text("not a directory")
        result = run_probe(blocker / "logs")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(
            result.stderr.decode(),
            r"^initializing rolling file appender failed: failed to create log directory: .+\n$",
        )


if __name__ == "__main__":
    unittest.main()
