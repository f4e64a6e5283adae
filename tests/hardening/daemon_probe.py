"""What the hardening tests read of a running daemon: open descriptors,
resident memory, and the log file checked line by line."""

import json
import os
import time


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def settle_fds(pid, baseline, timeout=10.0):
    """The descriptor count once it is back at `baseline` (or the last seen)."""
    deadline = time.monotonic() + timeout
    count = open_fds(pid)
    while count > baseline and time.monotonic() < deadline:
        time.sleep(0.1)
        count = open_fds(pid)
    return count


def log_lines(log_dir):
    """Every line of every daily log file, each parsed as one JSON object."""
    records = []
    for name in sorted(os.listdir(log_dir)):
        if not name.startswith("orvanel-service.log."):
            continue
        with open(os.path.join(log_dir, name), "rb") as log:
            for number, line in enumerate(log, 1):
                assert line.endswith(b"\n"), "%s:%d: unterminated line" % (name, number)
                record = json.loads(line)
                assert isinstance(record, dict), "%s:%d: not an object" % (name, number)
                records.append(record)
    return records
