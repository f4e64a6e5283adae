#!/usr/bin/python3
"""Load on a real kernel (guest test of the VM bed): many connections at
once, each creating its own WireGuard interface, reading its statistics
stream for a few ticks and removing it again, while other connections hold
streams open on a long-lived interface, for a bounded time. Every call must
be answered with success, no interface of the run may be left, and the
daemon's descriptors and memory must be back where they were, its log file
still one JSON object per line. Throughput and latency are printed, never
asserted.

Usage: vm_load.py <kestrune-service> [clients] [seconds]
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_probe import log_lines, rss_kib, settle_fds  # noqa: E402
from fixture import GuestDaemon, check, generate_control_client, run  # noqa: E402

DAEMON = sys.argv[1]
CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 6
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 30
HOLDERS = 4  # connections that keep one stream open through the run
NETNS = "kload"
SOCKET = "/run/orvanel.socket"
PRIVATE_KEY = run("wg", "genkey").strip()
PEER_KEY_HEX = bytes(range(1, 33)).hex()

generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402


def links():
    return run("ip", "-n", NETNS, "-o", "link", "show")


def config(name, port, number):
    return pb.InterfaceConfig(
        name=name, prvkey=PRIVATE_KEY, address="198.51.100.%d/32" % (number + 1), port=port,
        peers=[pb.Peer(public_key=PEER_KEY_HEX, endpoint="203.0.113.7:51820",
                       allowed_ips=["2001:db8:%x::/48" % (number + 1)])])


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


class Load:
    def __init__(self):
        self.outcomes = []  # (what, status code, seconds)
        self.lock = threading.Lock()

    def timed(self, what, call):
        started = time.monotonic()
        try:
            call()
            code = grpc.StatusCode.OK
        except grpc.RpcError as error:
            code = error.code()
            print("%s: %s %s" % (what, code, error.details()), file=sys.stderr)
        with self.lock:
            self.outcomes.append((what, code, time.monotonic() - started))

    def cycle_client(self, number, stop_at):
        """Create, two stream ticks, remove: a new interface each round. A
        deleted device frees its UDP port late, so every round has its own."""
        name = "wl%d" % number
        with grpc.insecure_channel("unix://" + SOCKET) as channel:
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            round_number = 0
            while time.monotonic() < stop_at:
                port = 52000 + number * 200 + round_number % 200
                round_number += 1
                self.timed("create", lambda: stub.CreateInterface(
                    pb.CreateInterfaceRequest(config=config(name, port, number)), timeout=60))

                def read_two():
                    stream = stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=name), timeout=60)
                    for _ in range(2):
                        check(next(stream).listen_port == port, "a stream reported another port")
                    stream.cancel()
                self.timed("stream", read_two)
                self.timed("remove", lambda: stub.RemoveInterface(
                    pb.RemoveInterfaceRequest(interface_name=name), timeout=60))

    def holder(self, stop_at, counts, index):
        with grpc.insecure_channel("unix://" + SOCKET) as channel:
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            stream = stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wlhold"), timeout=SECONDS + 60)
            for message in stream:
                counts[index] += 1
                if time.monotonic() >= stop_at:
                    break
            stream.cancel()

    def run(self, seconds, holders=0):
        stop_at = time.monotonic() + seconds
        counts = [0] * holders
        threads = [threading.Thread(target=self.cycle_client, args=(n, stop_at)) for n in range(CLIENTS)]
        threads += [threading.Thread(target=self.holder, args=(stop_at, counts, n)) for n in range(holders)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return time.monotonic() - started, counts


def main():
    run("ip", "netns", "add", NETNS)
    run("ip", "-n", NETNS, "link", "set", "lo", "up")
    daemon = GuestDaemon(DAEMON, NETNS, ("--stats-period", "1"))
    try:
        pid = daemon.pid

        with grpc.insecure_channel("unix://" + SOCKET) as channel:
            client_pb2_grpc.DesktopDaemonServiceStub(channel).CreateInterface(
                pb.CreateInterfaceRequest(config=config("wlhold", 51820, 200)), timeout=60)

        Load().run(3)  # warm-up: worker threads, arenas and gRPC's pools exist from here on
        time.sleep(1)
        fds_before = settle_fds(pid, 0, timeout=1)
        rss_before = rss_kib(pid)

        load = Load()
        elapsed, held_messages = load.run(SECONDS, HOLDERS)
        outcomes = load.outcomes
        latencies = sorted(seconds for _, _, seconds in outcomes)
        print("load: %d cycling clients + %d open streams, %d calls in %.1f s: %.1f calls/s"
              % (CLIENTS, HOLDERS, len(outcomes), elapsed, len(outcomes) / elapsed))
        for what in ("create", "stream", "remove", None):
            values = sorted(s for w, _, s in outcomes if what is None or w == what)
            if values:
                print("  %-6s n=%4d  ms p50 %7.1f  p90 %7.1f  p99 %7.1f  max %7.1f"
                      % (what or "all", len(values), 1000 * percentile(values, 0.5), 1000 * percentile(values, 0.9),
                         1000 * percentile(values, 0.99), 1000 * values[-1]))
        print("  long-lived streams got %s messages in %.0f s" % (held_messages, elapsed))

        failed = [(w, c) for w, c, _ in outcomes if c != grpc.StatusCode.OK]
        check(not failed, "calls that failed: %s" % failed[:10])
        check(len(outcomes) >= 3 * CLIENTS, "too few calls: %d" % len(outcomes))
        check(all(count >= 2 for count in held_messages), "a long-lived stream starved: %s" % held_messages)
        left = [line for line in links().splitlines() if ": wl" in line and "wlhold" not in line]
        check(not left, "interfaces left behind: %s" % left)

        with grpc.insecure_channel("unix://" + SOCKET) as channel:
            client_pb2_grpc.DesktopDaemonServiceStub(channel).RemoveInterface(
                pb.RemoveInterfaceRequest(interface_name="wlhold"), timeout=60)
        check(": wl" not in links(), "wlhold left behind")

        fds_after = settle_fds(pid, fds_before)
        time.sleep(2)  # every stream's collector notices its end at the next tick
        rss_after = rss_kib(pid)
        print("  descriptors %d -> %d, RSS %d KiB -> %d KiB" % (fds_before, fds_after, rss_before, rss_after))
        check(fds_after <= fds_before, "descriptors leaked: %d -> %d" % (fds_before, fds_after))
        if daemon.address_sanitized():
            print("  RSS growth not judged: AddressSanitizer's quarantine keeps freed memory; "
                  "LeakSanitizer checks for leaks when the daemon stops")
        else:
            check(rss_after < rss_before * 1.25 + 8192, "memory grew: %d -> %d KiB" % (rss_before, rss_after))
        check(daemon.process.poll() is None, "the daemon died")

        time.sleep(0.5)  # the log writer lags a little behind
        records = log_lines(daemon.log_dir)
        check(len(records) > len(outcomes), "fewer log lines than calls: %d" % len(records))
        check(all("level" in record and "timestamp" in record for record in records), "a log line lacks its keys")
    finally:
        daemon.stop()
        subprocess.run(["ip", "netns", "delete", NETNS], capture_output=True)
    print("daemon under load: ok")


if __name__ == "__main__":
    main()
