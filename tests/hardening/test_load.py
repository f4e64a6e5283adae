"""Load on this host (private namespaces, fake `ip` and `resolvconf`): many
connections at once mixing creates and removes of distinct interfaces with
statistics streams, for a bounded time. Every call must be answered, and
afterwards the daemon's descriptors and memory must be back where they were
and its log file must still hold one JSON object per line. Throughput and
latency are printed, never asserted.

Without a WireGuard module here, creates end at the kernel's refusal and
streams at their first read: the daemon's whole road up to the kernel is
loaded, the kernel's part is the VM's business."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402 (found through the path above)
from daemon_probe import log_lines, open_fds, rss_kib, settle_fds  # noqa: E402

CLIENTS = int(os.environ.get("KESTRUNE_LOAD_CLIENTS", "16"))
SECONDS = float(os.environ.get("KESTRUNE_LOAD_SECONDS", "8"))
PRIVATE_KEY_B64 = "GCmVLVo9lkvJwLxuKpVVG4bWxxm0pEGUtwCJ7x+vwUc="
PUBLIC_KEY_HEX = "d2b7e98e72f08b1d11f0ae6fd1bd2d7e4c36ba2ca1bb75a1fef9f2a1ee7e0a2c"

sandbox = None
daemon = None


# The console stays at its default level; the file gets DEBUG and up.
setUpModule, tearDownModule = harness.module_fixtures(globals(), daemon={})


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as maps:
        return "libasan" in maps.read()


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


class Load(unittest.TestCase):
    def run_clients(self, seconds):
        import grpc
        import client_pb2
        import client_pb2_grpc

        outcomes = []  # (method, status code, seconds)
        lock = threading.Lock()
        stop_at = time.monotonic() + seconds

        def client(number):
            channel = grpc.insecure_channel(harness.TARGET)
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            i = 0
            while time.monotonic() < stop_at:
                name = "wl%d-%d" % (number, i % 1000)
                kind = i % 3
                started = time.monotonic()
                try:
                    if kind == 0:
                        config = client_pb2.InterfaceConfig(
                            name=name, prvkey=PRIVATE_KEY_B64, address="192.0.2.%d/32" % (number + 1), port=51820,
                            peers=[client_pb2.Peer(public_key=PUBLIC_KEY_HEX, allowed_ips=["198.51.100.0/24"])])
                        stub.CreateInterface(client_pb2.CreateInterfaceRequest(config=config, dns="192.0.2.53"),
                                             timeout=30)
                    elif kind == 1:
                        stub.RemoveInterface(client_pb2.RemoveInterfaceRequest(interface_name=name), timeout=30)
                    else:
                        list(stub.ReadInterfaceData(client_pb2.ReadInterfaceDataRequest(interface_name=name),
                                                    timeout=30))
                    code = grpc.StatusCode.OK
                except grpc.RpcError as error:
                    code = error.code()
                with lock:
                    outcomes.append((("create", "remove", "stream")[kind], code, time.monotonic() - started))
                i += 1
            channel.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return outcomes, time.monotonic() - started

    def test_mixed_load(self):
        import grpc
        pid = daemon.process.pid
        self.run_clients(1.0)  # warm-up: threads, arenas and gRPC's pools exist from here on
        time.sleep(0.5)
        fds_before = settle_fds(pid, 0, timeout=0.5)
        rss_before = rss_kib(pid)

        outcomes, elapsed = self.run_clients(SECONDS)

        latencies = sorted(seconds for _, _, seconds in outcomes)
        print("\nload: %d clients, %d calls in %.1f s: %.0f calls/s; latency ms p50 %.1f p90 %.1f p99 %.1f max %.1f"
              % (CLIENTS, len(outcomes), elapsed, len(outcomes) / elapsed, 1000 * percentile(latencies, 0.5),
                 1000 * percentile(latencies, 0.9), 1000 * percentile(latencies, 0.99), 1000 * latencies[-1]),
              file=sys.stderr)
        # Every call was answered by the daemon itself: creates and removes
        # with the host's refusal, streams by ending.
        unanswered = [o for o in outcomes if o[1] in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.DEADLINE_EXCEEDED,
                                                      grpc.StatusCode.UNKNOWN, grpc.StatusCode.CANCELLED)]
        self.assertEqual(unanswered, [])
        self.assertEqual({o[1] for o in outcomes if o[0] != "stream"}, {grpc.StatusCode.INTERNAL})
        self.assertGreater(len(outcomes), CLIENTS)

        fds_after = settle_fds(pid, fds_before)
        time.sleep(1.0)
        rss_after = rss_kib(pid)
        print("load: descriptors %d -> %d, RSS %d KiB -> %d KiB" % (fds_before, fds_after, rss_before, rss_after),
              file=sys.stderr)
        self.assertLessEqual(fds_after, fds_before)
        # Back to the warmed-up footprint, give or take allocator slack;
        # AddressSanitizer's quarantine holds on to freed memory on purpose.
        if not sanitized(pid):
            self.assertLess(rss_after, rss_before * 1.25 + 8192)
        self.assertIsNone(daemon.process.poll())

        time.sleep(0.5)  # the log writer lags a little behind
        records = log_lines(daemon.log_dir)
        self.assertGreater(len(records), len(outcomes))
        for record in records:
            self.assertIn("level", record)


if __name__ == "__main__":
    harness.main()
