#!/usr/bin/python3
"""A full tunnel while another program keeps deleting its policy rules, as a
network manager that owns the rule list does on every reconfigure. The near
namespace has a default route over the underlay, so that without the
tunnel's rules a packet for the far "internet" address (203.0.113.7) would
leave in the clear; the far side refuses such a packet when it arrives over
the underlay and counts it (IpExt InNoRoutes).

Eight rounds, 2 s apart, delete both of the tunnel's IPv4 rules: each time
they are back within a second, and a ping after it goes through the tunnel.
Then a program deletes the steering rule in a tight loop for 10 s: the
daemon slows down but never gives up, so the rule is back soon after the
loop ends. Not one packet reached the far side in the clear.
Arguments: the kestrune-service executable."""

import base64
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import GuestDaemon, NS1, NS2, VETH2, TwoNamespaces, check, generate_control_client, run  # noqa: E402

DAEMON = sys.argv[1]
generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402

FAR4 = "203.0.113.7"
IFNAME = "wg-fight"
ROUNDS = 8


def ipv4_rules():
    return run("ip", "-n", NS1, "-4", "rule", "show")


def tunnel_rule_priorities():
    """(steering, suppress) priorities of the tunnel's IPv4 rules."""
    steering = suppress = None
    for line in ipv4_rules().splitlines():
        priority = int(line.split(":")[0])
        if re.search(r"not from all fwmark 0x[0-9a-f]+ lookup \d+", line):
            steering = priority
        elif "suppress_prefixlength 0" in line:
            suppress = priority
    return steering, suppress


def in_the_clear():
    """Packets for FAR4 that reached the far side over the underlay."""
    lines = run("ip", "netns", "exec", NS2, "cat", "/proc/net/netstat").splitlines()
    names, values = next((a.split(), b.split()) for a, b in zip(lines, lines[1:]) if a.startswith("IpExt:"))
    return int(values[names.index("InNoRoutes")])


def tunnel_received():
    return int(run("ip", "netns", "exec", NS2, "wg", "show", "wg0", "transfer").split()[1])


def ping_goes_through_the_tunnel(when):
    before = tunnel_received()
    done = subprocess.run(["ip", "netns", "exec", NS1, "ping", "-c", "1", "-W", "5", FAR4], capture_output=True)
    check(done.returncode == 0, f"{when}: {FAR4} does not answer through the tunnel:\n{ipv4_rules()}")
    check(tunnel_received() > before, f"{when}: the ping did not go through the tunnel")


def back_within(priorities, seconds):
    """How long the rules took to be listed again at their priorities, or None."""
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        if tunnel_rule_priorities() == priorities:
            return time.monotonic() - started
        time.sleep(0.02)
    return None


def far_side(net):
    key1, key2 = run("wg", "genkey").strip(), run("wg", "genkey").strip()
    pub1, pub2 = run("wg", "pubkey", stdin=key1).strip(), run("wg", "pubkey", stdin=key2).strip()
    run("ip", "-n", NS2, "link", "add", "wg0", "type", "wireguard")
    net.ns2("wg", "set", "wg0", "private-key", "/dev/stdin", "listen-port", str(net.PORT2),
            "peer", pub1, "allowed-ips", f"{net.TUNNEL1}/32", stdin=key2 + "\n")
    run("ip", "-n", NS2, "address", "add", f"{net.TUNNEL2}/24", "dev", "wg0")
    run("ip", "-n", NS2, "link", "set", "wg0", "up")
    run("ip", "-n", NS2, "link", "add", "internet", "type", "dummy")
    run("ip", "-n", NS2, "address", "add", f"{FAR4}/32", "dev", "internet")
    run("ip", "-n", NS2, "link", "set", "internet", "up")
    # A packet for FAR4 over the underlay is refused and counted; the look-up
    # of local addresses moves after that refusal.
    net.ns2("sysctl", "-qw", "net.ipv4.ip_forward=1")
    run("ip", "-n", NS2, "rule", "add", "pref", "100", "lookup", "local")
    run("ip", "-n", NS2, "rule", "del", "pref", "0", "lookup", "local")
    run("ip", "-n", NS2, "rule", "add", "iif", VETH2, "to", FAR4, "unreachable", "pref", "10")
    # The near side's way out in the clear, as on any machine.
    run("ip", "-n", NS1, "route", "add", "default", "via", net.UNDERLAY2)
    return key1, pub2


def main():
    with TwoNamespaces() as net:
        key1, pub2 = far_side(net)
        clear = in_the_clear()
        subprocess.run(["ip", "netns", "exec", NS1, "ping", "-c", "1", "-W", "2", FAR4], capture_output=True)
        check(in_the_clear() == clear + 1, "the far side does not count a packet sent in the clear")

        daemon = GuestDaemon(DAEMON, NS1)
        channel = grpc.insecure_channel("unix:///var/run/orvanel.socket")
        try:
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            stub.CreateInterface(pb.CreateInterfaceRequest(config=pb.InterfaceConfig(
                name=IFNAME, prvkey=key1, address=f"{net.TUNNEL1}/24", port=net.PORT1,
                peers=[pb.Peer(public_key=base64.b64decode(pub2).hex(), endpoint=f"{net.UNDERLAY2}:{net.PORT2}",
                               allowed_ips=["0.0.0.0/0"])])), timeout=60)
            run("ip", "-n", NS1, "link", "set", IFNAME, "up")
            priorities = tunnel_rule_priorities()
            check(None not in priorities, f"the tunnel's rules are not listed:\n{ipv4_rules()}")
            ping_goes_through_the_tunnel("up")
            clear = in_the_clear()

            taken = []
            for round_number in range(1, ROUNDS + 1):
                for priority in priorities:
                    run("ip", "-n", NS1, "rule", "del", "priority", str(priority))
                took = back_within(priorities, 1.0)
                check(took is not None, f"round {round_number}: the rules were not back within 1 s:\n{ipv4_rules()}")
                taken.append(took)
                ping_goes_through_the_tunnel(f"round {round_number}")
                time.sleep(2)
            print("%d rounds: the rules were back after %s s" % (ROUNDS, ", ".join("%.2f" % t for t in taken)))

            loop = subprocess.Popen(["ip", "netns", "exec", NS1, "sh", "-c",
                                     "end=$(($(date +%%s) + 10)); while [ $(date +%%s) -lt $end ]; do "
                                     "ip rule del priority %d 2>/dev/null; done" % priorities[0]])
            loop.wait(timeout=60)
            took = back_within(priorities, 10.0)
            check(took is not None, f"after a tight loop of deletions the rule was not put back:\n{ipv4_rules()}")
            ping_goes_through_the_tunnel("after the tight loop")
            print("a tight loop of deletions for 10 s: the rule was back %.2f s after it ended" % took)
            logged = daemon.everything_logged()
            check("keeps being deleted by another program" in logged, "no ERROR line about the tight loop")
            check("no longer put back" not in logged, "the daemon gave up putting the rule back")

            check(in_the_clear() == clear, f"{in_the_clear() - clear} packet(s) reached the far side in the clear")
            stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name=IFNAME), timeout=60)
            check("fwmark" not in ipv4_rules(), f"rules left after removal:\n{ipv4_rules()}")
            print("nothing reached the far side in the clear")
        finally:
            channel.close()
            daemon.stop()


if __name__ == "__main__":
    main()
