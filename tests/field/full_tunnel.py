#!/usr/bin/python3
"""Full tunnels carry traffic. The far namespace owns two "internet"
addresses (203.0.113.7 and 2001:db8:ffff::7 on a dummy link) that the near
namespace can reach only through the tunnel. The daemon creates an interface
routing 0.0.0.0/0 and ::/0 to a peer with a real endpoint on the underlay:
both addresses answer through the tunnel (its counters grow), the underlay
peer stays reachable directly, and after RemoveInterface the addresses are
unreachable again and the policy rules are exactly those from before.
Through gRPC (also with the create sent twice before one removal), and
through kestrunectl with a wg-quick style file (AllowedIPs = 0.0.0.0/0, ::/0
and DNS =). The tunnel's own nftables tables (ip and ip6 kestrune-wg-full)
are there while it is up and gone after removal and after its link is
deleted behind the daemon's back; across a daemon restart the one present
is kept and one deleted meanwhile is added again; a ping to the tunnel's
address sent over the underlay is dropped, and answered without the table.
Arguments: the kestrune-service and kestrunectl executables."""

import base64
import os
import subprocess
import sys
import time

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import GuestDaemon, NS1, NS2, VETH1, VETH2, TwoNamespaces, check, generate_control_client, run  # noqa: E402

DAEMON, CTL = sys.argv[1], sys.argv[2]
generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402

FAR4, FAR6 = "203.0.113.7", "2001:db8:ffff::7"
TUNNEL6_1, TUNNEL6_2 = "2001:db8:1::1", "2001:db8:1::2"
IFNAME = "wg-full"


def hex_key(b64):
    return base64.b64decode(b64).hex()


def rules():
    return (run("ip", "-n", NS1, "-4", "rule", "show").splitlines(),
            run("ip", "-n", NS1, "-6", "rule", "show").splitlines())


def answers(address):
    return subprocess.run(["ip", "netns", "exec", NS1, "ping", "-c", "2", "-W", "5", address],
                          capture_output=True).returncode == 0


def tunnel_bytes():
    """(received, sent) through the tunnel's one peer, as wg reads them."""
    fields = run("ip", "netns", "exec", NS1, "wg", "show", IFNAME, "transfer").split()
    return int(fields[1]), int(fields[2])


def far_side(net):
    """The far end: a WireGuard link that knows the near tunnel addresses and
    a dummy link holding the "internet" addresses, reachable from the near
    namespace through the tunnel only."""
    net.key1, net.key2 = run("wg", "genkey").strip(), run("wg", "genkey").strip()
    net.pub1 = run("wg", "pubkey", stdin=net.key1).strip()
    net.pub2 = run("wg", "pubkey", stdin=net.key2).strip()
    run("ip", "-n", NS2, "link", "add", "wg0", "type", "wireguard")
    net.ns2("wg", "set", "wg0", "private-key", "/dev/stdin", "listen-port", str(net.PORT2),
            "peer", net.pub1, "allowed-ips", f"{net.TUNNEL1}/32,{TUNNEL6_1}/128", stdin=net.key2 + "\n")
    run("ip", "-n", NS2, "address", "add", f"{net.TUNNEL2}/24", "dev", "wg0")
    run("ip", "-n", NS2, "address", "add", f"{TUNNEL6_2}/64", "dev", "wg0")
    run("ip", "-n", NS2, "link", "set", "wg0", "up")
    run("ip", "-n", NS2, "link", "add", "internet", "type", "dummy")
    run("ip", "-n", NS2, "address", "add", f"{FAR4}/32", "dev", "internet")
    run("ip", "-n", NS2, "address", "add", f"{FAR6}/128", "dev", "internet", "nodad")
    run("ip", "-n", NS2, "link", "set", "internet", "up")


GUARD_TABLES = {f"table ip kestrune-{IFNAME}", f"table ip6 kestrune-{IFNAME}"}


def guard_tables():
    """The near namespace's nftables tables of the tunnel."""
    listed = run("ip", "netns", "exec", NS1, "nft", "list", "tables").splitlines()
    return {line for line in listed if "kestrune-" in line}


def table_handle(family):
    first = run("ip", "netns", "exec", NS1, "nft", "-a", "list", "table", family, f"kestrune-{IFNAME}").splitlines()[0]
    return first.split("# handle")[1].strip()


def spoofed_ping_answered(net):
    """A ping to the tunnel's own address sent to the near side over the
    underlay (as a host on its local network would): whether it answers."""
    run("ip", "-n", NS2, "route", "add", f"{net.TUNNEL1}/32", "dev", VETH2)
    try:
        return subprocess.run(["ip", "netns", "exec", NS2, "ping", "-c", "2", "-W", "2", net.TUNNEL1],
                              capture_output=True).returncode == 0
    finally:
        run("ip", "-n", NS2, "route", "del", f"{net.TUNNEL1}/32", "dev", VETH2)


def wait_for(condition, seconds=5):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def check_full_tunnel(net, how, create, remove):
    baseline = rules()
    check(not answers(FAR4) and not answers(FAR6), "the far addresses answer without a tunnel")
    create()
    run("ip", "-n", NS1, "link", "set", IFNAME, "up")
    check(rules() != baseline, f"{how}: no policy rules for the default routes")
    check(guard_tables() == GUARD_TABLES, f"{how}: the tunnel's nftables tables are {guard_tables()}")

    before = tunnel_bytes()
    check(answers(FAR4), f"{how}: {FAR4} does not answer through the tunnel")
    check(answers(FAR6), f"{how}: {FAR6} does not answer through the tunnel")
    after = tunnel_bytes()
    check(after[0] > before[0] and after[1] > before[1], f"{how}: the tunnel's counters did not grow: {before} -> {after}")

    # The underlay peer is on-link: reached directly, not through the tunnel.
    route = run("ip", "-n", NS1, "route", "get", net.UNDERLAY2)
    check(f"dev {VETH1}" in route, f"{how}: the underlay peer is not routed over the underlay: {route}")
    check(answers(net.UNDERLAY2), f"{how}: the underlay peer does not answer")

    remove()
    check(not answers(FAR4) and not answers(FAR6), f"{how}: the far addresses still answer after removal")
    check(rules() == baseline, f"{how}: rules after removal differ from before:\n{rules()}\nbefore:\n{baseline}")
    check(not guard_tables(), f"{how}: nftables tables left after removal: {guard_tables()}")
    print(f"{how}: {FAR4} and {FAR6} answered through the tunnel; nothing left after removal")


def check_guard_tables(net, create, remove, restart):
    """The tables across a restart, against a spoofed packet, and after the
    link is deleted behind the daemon's back."""
    baseline = rules()
    create()
    run("ip", "-n", NS1, "link", "set", IFNAME, "up")
    check(not spoofed_ping_answered(net), "a ping to the tunnel's address over the underlay was answered")
    kept = table_handle("ip")

    def while_stopped():
        check(guard_tables() == GUARD_TABLES, f"the tables did not outlive the daemon's stop: {guard_tables()}")
        run("ip", "netns", "exec", NS1, "nft", "delete", "table", "ip6", f"kestrune-{IFNAME}")

    restart(while_stopped)
    check(guard_tables() == GUARD_TABLES, f"after the restart the tables are {guard_tables()}")
    check(table_handle("ip") == kept, "the present table was not kept across the restart")

    # Another program deletes the table: the spoofed ping now reaches the
    # near side, so the drop above was the table's.
    run("ip", "netns", "exec", NS1, "nft", "delete", "table", "ip", f"kestrune-{IFNAME}")
    check(spoofed_ping_answered(net), "without the table a ping over the underlay was not answered either")
    remove()
    check(not guard_tables() and rules() == baseline, f"left after removal: {guard_tables()} {rules()}")

    create()
    check(guard_tables() == GUARD_TABLES, f"the tables are {guard_tables()}")
    run("ip", "-n", NS1, "link", "del", IFNAME)
    check(wait_for(lambda: not guard_tables() and rules() == baseline),
          f"after the link was deleted: {guard_tables()} {rules()}")
    print("nftables tables: kept and added again across a restart, a spoofed ping dropped, gone with the link")


def main():
    with TwoNamespaces() as net:
        far_side(net)
        daemon = GuestDaemon(DAEMON, NS1, args=("--log-level", "debug"))
        channel = grpc.insecure_channel("unix:///var/run/orvanel.socket")
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)

        def restart(while_stopped):
            """A new daemon, and a new channel to it: the old channel's
            connection went with the old daemon."""
            nonlocal daemon, channel, stub
            channel.close()
            daemon.stop()
            while_stopped()
            daemon = GuestDaemon(DAEMON, NS1, args=("--log-level", "debug"))
            channel = grpc.insecure_channel("unix:///var/run/orvanel.socket")
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)

        try:
            def create():
                stub.CreateInterface(pb.CreateInterfaceRequest(
                    config=pb.InterfaceConfig(
                        name=IFNAME, prvkey=net.key1, address=f"{net.TUNNEL1}/24, {TUNNEL6_1}/64", port=net.PORT1,
                        peers=[pb.Peer(public_key=hex_key(net.pub2), endpoint=f"{net.UNDERLAY2}:{net.PORT2}",
                                       allowed_ips=["0.0.0.0/0", "::/0"])])), timeout=60)

            def remove():
                stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name=IFNAME), timeout=60)

            check_full_tunnel(net, "gRPC", create, remove)

            # A client may send the same create again (the creation steps are
            # meant to be repeatable); one removal must still leave nothing.
            def create_twice():
                create()
                create()

            check_full_tunnel(net, "gRPC, created twice", create_twice, remove)

            conf = "/tmp/work/full.conf"
            with open(conf, "w") as out:
                out.write(f"""[Interface]
PrivateKey = {net.key1}
Address = {net.TUNNEL1}/24, {TUNNEL6_1}/64
ListenPort = {net.PORT1}
DNS = 192.0.2.53, kestrune.test

[Peer]
PublicKey = {net.pub2}
Endpoint = {net.UNDERLAY2}:{net.PORT2}
AllowedIPs = 0.0.0.0/0, ::/0
""")

            def ctl_up():
                run(CTL, "up", conf, "--name", IFNAME)
                record = run("cat", f"/run/resolvconf/interface/{IFNAME}")
                check("nameserver 192.0.2.53" in record and "search kestrune.test" in record,
                      f"resolvconf holds {record!r}")

            check_full_tunnel(net, "kestrunectl", ctl_up, lambda: run(CTL, "down", IFNAME))
            check(not os.path.exists(f"/run/resolvconf/interface/{IFNAME}"), "resolvconf still holds the tunnel's DNS")

            check_guard_tables(net, create, remove, restart)
        except Exception:
            print(daemon.output()[-6000:], file=sys.stderr)
            raise
        finally:
            channel.close()
            daemon.stop()


main()
