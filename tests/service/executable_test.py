"""Runs kestrune-service for help, version and command-line errors: the exit
status and which stream receives what. Each case ends before logging starts,
so nothing here depends on the control socket server."""

import datetime
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

EXECUTABLE = sys.argv.pop(1)
USAGE = "Usage: kestrune-client [OPTIONS]"


def run(*args, cwd=None, **environment):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANEL_")}
    env.update(environment)
    return subprocess.run([EXECUTABLE, *args], env=env, capture_output=True, text=True, timeout=30, cwd=cwd)


class HelpAndVersion(unittest.TestCase):
    def test_help_goes_to_stdout_with_status_0(self):
        for flag in ("-h", "--help"):
            result = run(flag)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, "")
            self.assertIn("Kestrune client interface management service", result.stdout)
            self.assertIn(USAGE, result.stdout)
            self.assertIn("--stats-period", result.stdout)
            self.assertNotIn("--log-dir", result.stdout)

    def test_version_goes_to_stdout_with_status_0(self):
        for flag in ("-V", "--version"):
            result = run(flag)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "kestrune-client 1.5.3\n", ""))

    def test_help_wins_over_a_bad_environment_value(self):
        result = run("--help", ORVANEL_STATS_PERIOD="ten")
        self.assertEqual(result.returncode, 0)


class CommandLineErrors(unittest.TestCase):
    CASES = [
        (["--stats-period", "-1"], {}, "invalid value '-1'"),
        (["--stats-period", "1.5"], {}, "invalid value '1.5'"),
        (["--stats-period", "ten"], {}, "invalid value 'ten'"),
        (["-p", "18446744073709551616"], {}, "invalid value '18446744073709551616'"),
        (["--stats-period"], {}, "--stats-period"),
        (["--no-such-option"], {}, "--no-such-option"),
        (["positional"], {}, "positional"),
        (["-p", "0"], {}, "the statistics period must be at least 1 second"),
        # The variable is read when the option is absent.
        ([], {"ORVANEL_STATS_PERIOD": "ten"}, "invalid value 'ten'"),
        ([], {"ORVANEL_STATS_PERIOD": "0"}, "the statistics period must be at least 1 second"),
        (["--log-dir", "/nonexistent", "-p", "x"], {}, "invalid value 'x'"),
        # An empty value is a value, in each spelling: no period.
        (["--stats-period="], {}, "invalid value ''"),
        (["--stats-period", ""], {}, "invalid value ''"),
        ([], {"ORVANEL_STATS_PERIOD": ""}, "invalid value ''"),
    ]

    def test_errors_exit_2_with_diagnostic_and_usage_on_stderr(self):
        for args, environment, diagnostic in self.CASES:
            with self.subTest(args=args, environment=environment):
                result = run(*args, **environment)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("error: "), result.stderr)
                self.assertIn(diagnostic, result.stderr.splitlines()[0])
                self.assertIn(USAGE, result.stderr)


class BackendSetting(unittest.TestCase):
    """KESTRUNE_WIREGUARD_BACKEND: an unknown value ends the start like a
    command-line error; a known one lets the start go on to the logging
    set-up, which a log directory under a regular file stops."""

    def test_unknown_values_exit_2_with_a_diagnostic(self):
        for value in ("bogus", "Kernel", "auto ", "wireguard-go"):
            with self.subTest(value=value):
                result = run(KESTRUNE_WIREGUARD_BACKEND=value)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                self.assertEqual(result.stderr, "error: invalid value '%s' for KESTRUNE_WIREGUARD_BACKEND: "
                                                "expected auto, kernel or userspace\n" % value)

    def test_known_values_are_accepted(self):
        with tempfile.TemporaryDirectory() as temp:
            blocker = pathlib.Path(temp) / "file"
            blocker.write_text("not a directory")
            for value in ("", "auto", "kernel", "userspace"):
                with self.subTest(value=value):
                    result = run("--log-dir", str(blocker / "logs"), KESTRUNE_WIREGUARD_BACKEND=value)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertTrue(result.stderr.startswith(Precedence.LOGGING_FAILED), result.stderr)


class Precedence(unittest.TestCase):
    """A log directory under a regular file stops the start in the logging
    set-up, before the server would run: which failure the process reports
    shows which value it took."""

    # The logging set-up's message stands alone on standard error.
    LOGGING_FAILED = "initializing rolling file appender failed: failed to create log directory: "

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        blocker = pathlib.Path(self.temp.name) / "file"
        blocker.write_text("not a directory")
        self.blocked = str(blocker / "logs")
        self.usable = str(pathlib.Path(self.temp.name) / "logs")

    def tearDown(self):
        self.temp.cleanup()

    def assert_logging_failed(self, result):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.startswith(self.LOGGING_FAILED), result.stderr)

    def test_log_dir_from_the_environment(self):
        self.assert_logging_failed(run(ORVANEL_LOG_DIR=self.blocked))

    def test_log_dir_option_beats_the_environment(self):
        self.assert_logging_failed(run("--log-dir", self.blocked, ORVANEL_LOG_DIR=self.usable))
        self.assert_logging_failed(run("--log-dir=" + self.blocked, ORVANEL_LOG_DIR=self.usable))

    def test_stats_period_option_beats_the_environment(self):
        self.assert_logging_failed(run("-p", "5", ORVANEL_STATS_PERIOD="ten", ORVANEL_LOG_DIR=self.blocked))
        self.assert_logging_failed(run("--stats-period=5", ORVANEL_STATS_PERIOD="0", ORVANEL_LOG_DIR=self.blocked))
        result = run(ORVANEL_STATS_PERIOD="ten", ORVANEL_LOG_DIR=self.blocked)
        self.assertEqual(result.returncode, 2)

    def test_empty_log_level_is_accepted_in_every_spelling(self):
        # Refused, it would exit 2 before logging starts.
        for args, environment in ((["--log-level="], {}), (["--log-level", ""], {}),
                                  ([], {"ORVANEL_LOG_LEVEL": ""})):
            with self.subTest(args=args, environment=environment):
                self.assert_logging_failed(run(*args, ORVANEL_LOG_DIR=self.blocked, **environment))

    def test_empty_log_dir_is_the_working_directory(self):
        # Today's file name taken by a directory in the working directory: the
        # file cannot be opened there, which shows where it was looked for.
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        (pathlib.Path(self.temp.name) / ("orvanel-service.log." + today)).mkdir()
        for args, environment in ((["--log-dir="], {"ORVANEL_LOG_DIR": self.usable}), (["--log-dir", ""], {}),
                                  ([], {"ORVANEL_LOG_DIR": ""})):
            with self.subTest(args=args, environment=environment):
                result = run(*args, cwd=self.temp.name, **environment)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "initializing rolling file appender failed: failed to create initial log file: "
                                     "Is a directory\n"))
        self.assertFalse(os.path.exists(self.usable))


if __name__ == "__main__":
    unittest.main()
