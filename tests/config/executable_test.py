"""Runs kestrune-service for help, version and command-line errors: the exit
status and which stream receives what. Each case ends before logging starts,
so nothing here depends on the control socket server."""

import os
import subprocess
import sys
import unittest

EXECUTABLE = sys.argv.pop(1)
USAGE = "Usage: kestrune-client [OPTIONS]"


def run(*args, **environment):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANEL_")}
    env.update(environment)
    return subprocess.run([EXECUTABLE, *args], env=env, capture_output=True, text=True, timeout=30)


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


if __name__ == "__main__":
    unittest.main()
