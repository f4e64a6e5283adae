#!/usr/bin/python3
"""Statistics streams under load on a real kernel (guest test of the VM bed).

Many streams at once each get the handshaken peer first; create and remove
on another connection complete while they are open; a client that reads
nothing makes the collector stop at the queue bound, and once it reads, the
backlog and the overdue ticks arrive back to back; meanwhile the daemon's
memory stays flat.

Usage: vm_daemon_streams.py <kestrune-service>
"""

import os
import sys
import time

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
from daemon_probe import rss_kib  # noqa: E402
from fixture import GuestDaemon, NS1, TwoNamespaces, check, generate_control_client, run  # noqa: E402
from windowless_reader import WindowlessReader  # noqa: E402

DAEMON = sys.argv[1]
SOCKET = "/run/orvanel.socket"
QUEUE = 64


generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402


def main():
    with TwoNamespaces() as net:
        net.wireguard_pair("wg0")
        net.ns1("ping", "-c", "1", "-W", "5", net.TUNNEL2)
        run("ip", "-n", NS1, "link", "add", "wgslow", "type", "wireguard")
        net.ns1("wg", "set", "wgslow", "listen-port", "51999")

        daemon = GuestDaemon(DAEMON, NS1, ("--log-level", "debug", "--stats-period", "1"))
        output = daemon.output
        try:
            # A reader that takes nothing: started first, so that its queue fills meanwhile.
            silent = WindowlessReader(SOCKET, pb.ReadInterfaceDataRequest(interface_name="wgslow").SerializeToString())
            opened = time.monotonic()

            # Many streams at once, each with its own snapshot.
            channel = grpc.insecure_channel("unix://" + SOCKET)
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            streams = [stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wg0"), timeout=300)
                       for _ in range(50)]
            for stream in streams:
                first = next(stream)
                check(any(peer.public_key and peer.last_handshake > 0 for peer in first.peers),
                      "a stream's first message lacks the handshaken peer: %s" % first)

            # Create and remove on another connection while they stay open.
            extra_key = run("wg", "genkey").strip()
            with grpc.insecure_channel("unix://" + SOCKET) as other:
                other_stub = client_pb2_grpc.DesktopDaemonServiceStub(other)
                for _ in range(3):
                    other_stub.CreateInterface(pb.CreateInterfaceRequest(
                        config=pb.InterfaceConfig(name="wgextra", prvkey=extra_key, address="203.0.113.1/24")),
                        timeout=30)
                    check("wgextra" in run("ip", "-n", NS1, "link", "show"), "wgextra missing")
                    other_stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name="wgextra"), timeout=30)
            for stream in streams:
                check(next(stream).listen_port == net.PORT1, "an open stream stopped delivering")
                stream.cancel()
            channel.close()

            # The silent reader: the collector stops once the queue is full.
            gathered = "Gathering network usage statistics for client's network activity on wgslow"
            while time.monotonic() - opened < QUEUE + 8:
                silent.pump(1)
            held = output().count(gathered)
            rss_held = rss_kib(daemon.pid)
            silent.pump(6)
            check(output().count(gathered) == held, "the collector kept reading while its queue was full")
            # Six more periods with nothing taken: the daemon holds no more.
            rss_later = rss_kib(daemon.pid)
            check(rss_later <= rss_held + 256, "memory grew for a client that reads nothing: %d -> %d KiB"
                  % (rss_held, rss_later))
            check(QUEUE <= held <= QUEUE + 3, "reads before the queue bound held: %d" % held)
            check(len(silent.message_bodies()) == 0, "data arrived through a closed window")

            # Once the client reads: the backlog, then the overdue ticks back to back.
            silent.open_window()
            silent.pump(3)
            elapsed = time.monotonic() - opened
            caught_up = output().count(gathered)
            check(len(silent.message_bodies()) >= QUEUE, "backlog not delivered: %d" % len(silent.message_bodies()))
            check(caught_up >= int(elapsed) - 2, "overdue ticks not caught up: %d reads after %.1f s"
                  % (caught_up, elapsed))
            print("reads held at %d (RSS %d -> %d KiB), %d after %.1f s, %d messages"
                  % (held, rss_held, rss_later, caught_up, elapsed, len(silent.message_bodies())))
        finally:
            daemon.stop()
    print("daemon streams: ok")


if __name__ == "__main__":
    main()
