#!/usr/bin/env python3
"""The daemon at many idle connections, on the host in private namespaces
(as the black-box tests run it): prints RSS, threads and descriptors with
no connection and with COUNT connections that sent only the client's HTTP/2
preface, and the time of one call while they are held. Prints figures
only; asserts nothing on time.

    KESTRUNE_SERVICE=build/src/kestrune-service KESTRUNE_PROTO_DIR=proto \\
        tests/bench/connections_bench.py [COUNT]   (as root; default 1000)

The connections are root's (root is not held to the per-user cap) and are
measured well within the 60 s idle limit."""

import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])


def figures(pid):
    status = {}
    with open("/proc/%d/status" % pid) as lines:
        for line in lines:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {"rss_kib": int(status["VmRSS"].split()[0]), "threads": int(status["Threads"]),
            "descriptors": len(os.listdir("/proc/%d/fd" % pid))}


def timed_call():
    import grpc
    import client_pb2 as pb
    import client_pb2_grpc
    started = time.monotonic()
    with grpc.insecure_channel(harness.TARGET) as channel:
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        list(stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wgbench"), timeout=30))
    return (time.monotonic() - started) * 1000


def main():
    harness.enter_private_namespaces()
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sandbox = harness.Sandbox()
    sandbox.fake_commands()
    daemon = harness.Daemon(sandbox, log_level="info")
    held = []
    try:
        time.sleep(0.5)
        idle = figures(daemon.process.pid)
        idle_call = timed_call()
        for _ in range(count):
            connection = socket.socket(socket.AF_UNIX)
            connection.connect(harness.SOCKET_PATH)
            connection.sendall(PREFACE)
            held.append(connection)
        # Handed to gRPC once their handshake is seen: wait until the
        # daemon holds them all (or give up after 30 s).
        deadline = time.monotonic() + 30
        while figures(daemon.process.pid)["descriptors"] < idle["descriptors"] + count and time.monotonic() < deadline:
            time.sleep(0.1)
        loaded = figures(daemon.process.pid)
        loaded_call = timed_call()
        print("%-28s %10s %8s %12s %14s" % ("", "RSS (KiB)", "threads", "descriptors", "one call (ms)"))
        print("%-28s %10d %8d %12d %14.1f" % ("no connection", idle["rss_kib"], idle["threads"],
                                             idle["descriptors"], idle_call))
        print("%-28s %10d %8d %12d %14.1f" % ("%d idle connections" % count, loaded["rss_kib"], loaded["threads"],
                                             loaded["descriptors"], loaded_call))
        print("per connection: %.1f KiB" % ((loaded["rss_kib"] - idle["rss_kib"]) / count))
    finally:
        for connection in held:
            connection.close()
        daemon.stop()
        sandbox.close()


if __name__ == "__main__":
    main()
