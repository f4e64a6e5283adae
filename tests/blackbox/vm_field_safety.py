#!/usr/bin/python3
"""The daemon next to links, rules and routes that are not its own (guest
test of the VM bed), through its control socket with the python client:

- a link of another kind (dummy, bridge, loopback) named in a create or a
  remove request keeps its kind and its addresses, and both requests fail;
- an IPv6-only and an IPv4-only full tunnel side by side get different
  marks, and removing the IPv6 one leaves the IPv4 one carrying traffic;
- creating a full tunnel twice and removing it leaves `ip -4 rule` and
  `ip -6 rule` as they were, and leaves another full tunnel's rules alone;
- an allowed IP with host bits set is routed as its network.

Every case runs, and each reports ok or FAILED; the test fails when any did.

Usage: vm_field_safety.py <kestrune-service>
"""

import base64
import json
import os
import sys
import traceback

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import GuestDaemon, NS1, NS2, TwoNamespaces, check, generate_control_client, run  # noqa: E402

generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402

DAEMON = sys.argv[1]
SOCKET = "/run/orvanel.socket"
PRIVATE_KEY = run("wg", "genkey").strip()
# Any 32 bytes make a peer key the kernel accepts; no handshake needed.
OTHER_PEER_HEX = bytes(range(101, 133)).hex()
PORTS = iter(range(52000, 53000))


def call(method, request):
    with grpc.insecure_channel("unix://" + SOCKET) as channel:
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        try:
            getattr(stub, method)(request, timeout=60)
            return grpc.StatusCode.OK, ""
        except grpc.RpcError as error:
            return error.code(), error.details()


def create(name, address, allowed_ips, peer_hex=OTHER_PEER_HEX, endpoint="", port=None, prvkey=PRIVATE_KEY):
    peer = pb.Peer(public_key=peer_hex, allowed_ips=allowed_ips)
    if endpoint:
        peer.endpoint = endpoint
    return call("CreateInterface", pb.CreateInterfaceRequest(config=pb.InterfaceConfig(
        name=name, prvkey=prvkey, address=address, port=next(PORTS) if port is None else port, peers=[peer])))


def remove(name):
    return call("RemoveInterface", pb.RemoveInterfaceRequest(interface_name=name))


def expect_ok(answer, what):
    check(answer[0] == grpc.StatusCode.OK, "%s: %s %s" % (what, answer[0], answer[1]))


def ns1(*argv):
    return run("ip", "netns", "exec", NS1, *argv)


def rules():
    return {family: ns1("ip", family, "rule", "show") for family in ("-4", "-6")}


def base64_to_hex(text):
    return base64.b64decode(text).hex()


def fwmark(name):
    return ns1("wg", "show", name, "fwmark").strip()


def link_state(name):
    """Kind and addresses of a link, as `ip` shows them."""
    link = json.loads(ns1("ip", "-j", "-d", "link", "show", "dev", name))[0]
    # Link-local IPv6 addresses come and go with the link's state on their own.
    addresses = sorted(address for address in (line.split()[3] for line in
                                               ns1("ip", "-o", "address", "show", "dev", name).splitlines())
                       if not address.startswith("fe80:"))
    return link.get("linkinfo", {}).get("info_kind", ""), addresses


# ---- Cases.

def foreign_links(net):
    """dummy, bridge and loopback: neither a create nor a remove touches them."""
    for name, kind in (("kdummy0", "dummy"), ("kbridge0", "bridge"), ("lo", None)):
        if kind:
            ns1("ip", "link", "add", name, "type", kind)
            ns1("ip", "address", "add", "203.0.113.9/24", "dev", name)
            ns1("ip", "address", "add", "2001:db8:9::9/64", "dev", name)
            ns1("ip", "link", "set", name, "up")
        before = link_state(name)
        check(before[1], "no addresses on %s to watch: %s" % (name, before))
        code, message = create(name, "198.51.100.1/24", ["198.51.100.0/24"])
        check(code == grpc.StatusCode.INTERNAL and message.startswith("Failed to create WireGuard interface %s: " % name),
              "create over %s: %s %s" % (name, code, message))
        check("not a WireGuard" in message and (kind or "no link kind") in message,
              "create over %s names no kind: %s" % (name, message))
        check(link_state(name) == before, "create changed %s: %s -> %s" % (name, before, link_state(name)))
        code, message = remove(name)
        check(code == grpc.StatusCode.INTERNAL and message.startswith("Failed to remove WireGuard interface %s: " % name),
              "remove of %s: %s %s" % (name, code, message))
        check(link_state(name) == before, "remove changed %s: %s -> %s" % (name, before, link_state(name)))
        print("%s (%s) survives a create and a remove: %s" % (name, kind or "no kind", message))
        if kind:
            ns1("ip", "link", "del", name)


def ping_through_tunnel(net):
    """True when 203.0.113.1 (behind the peer, reachable only through the
    full tunnel's table) answers; a few tries for the handshake."""
    for _ in range(3):
        done = run("sh", "-c", "ip netns exec %s ping -c 1 -W 5 203.0.113.1 >/dev/null 2>&1; echo $?" % NS1)
        if done.strip() == "0":
            return True
    return False


def marks_across_families(net):
    before = rules()
    key2 = run("wg", "genkey").strip()
    pub2 = run("wg", "pubkey", stdin=key2).strip()
    pub1 = run("wg", "pubkey", stdin=PRIVATE_KEY).strip()
    # The far side by hand: it answers for 203.0.113.1 behind its tunnel.
    run("ip", "-n", NS2, "link", "add", "wgfar", "type", "wireguard")
    net.ns2("wg", "set", "wgfar", "private-key", "/dev/stdin", "listen-port", str(net.PORT2),
            "peer", pub1, "allowed-ips", "198.51.100.1/32", stdin=key2 + "\n")
    run("ip", "-n", NS2, "address", "add", "198.51.100.2/24", "dev", "wgfar")
    run("ip", "-n", NS2, "address", "add", "203.0.113.1/32", "dev", "lo")
    run("ip", "-n", NS2, "link", "set", "wgfar", "up")

    expect_ok(create("wgsix", "2001:db8:6::1/64", ["::/0"]), "create the IPv6-only full tunnel")
    expect_ok(create("wgfour", "198.51.100.1/24", ["0.0.0.0/0"], peer_hex=base64_to_hex(pub2),
                     endpoint="%s:%d" % (net.UNDERLAY2, net.PORT2)), "create the IPv4-only full tunnel")
    marks = (fwmark("wgsix"), fwmark("wgfour"))
    check(ping_through_tunnel(net), "no traffic through wgfour before the removal")
    expect_ok(remove("wgsix"), "remove the IPv6-only full tunnel")
    check(ping_through_tunnel(net), "wgfour carries no traffic after wgsix was removed; rules:\n%s" % rules())
    check(marks[0] != marks[1] and "off" not in marks, "both full tunnels held mark %s" % (marks,))
    expect_ok(remove("wgfour"), "remove the IPv4-only full tunnel")
    check(rules() == before, "rules left behind:\n%s\nbefore:\n%s" % (rules(), before))
    run("ip", "-n", NS2, "link", "del", "wgfar")
    print("marks %s and %s; wgfour carried traffic after wgsix went" % marks)


def repeated_setup(net):
    before = rules()
    full = ["0.0.0.0/0", "::/0"]
    expect_ok(create("wgkeep", "198.51.100.1/24", full), "create wgkeep")
    with_keep = rules()
    port = next(PORTS)
    for attempt in (1, 2):
        expect_ok(create("wgtwice", "198.51.100.3/24", full, port=port), "create wgtwice (%d)" % attempt)
    expect_ok(remove("wgtwice"), "remove wgtwice")
    check(rules() == with_keep, "wgkeep's rules changed:\n%s\nexpected:\n%s" % (rules(), with_keep))
    expect_ok(remove("wgkeep"), "remove wgkeep")
    check(rules() == before, "rules left behind:\n%s\nbefore:\n%s" % (rules(), before))
    port = next(PORTS)
    for attempt in (1, 2):
        expect_ok(create("wgtwice", "198.51.100.3/24", full, port=port), "create wgtwice alone (%d)" % attempt)
    expect_ok(remove("wgtwice"), "remove wgtwice alone")
    check(rules() == before, "rules left behind by the last tunnel:\n%s\nbefore:\n%s" % (rules(), before))
    print("create twice + remove leaves the rules as they were")


def host_bits(net):
    expect_ok(create("wghost", "203.0.113.5/32", ["198.51.100.77/24", "2001:db8:77::5/48"]),
              "create with host bits in the allowed IPs")
    v4 = ns1("ip", "-4", "route", "show", "dev", "wghost")
    v6 = ns1("ip", "-6", "route", "show", "dev", "wghost")
    check("198.51.100.0/24" in v4, "no route for 198.51.100.0/24:\n%s" % v4)
    check("2001:db8:77::/48" in v6, "no route for 2001:db8:77::/48:\n%s" % v6)
    expect_ok(remove("wghost"), "remove wghost")
    print("198.51.100.77/24 routes as 198.51.100.0/24")


CASES = [foreign_links, marks_across_families, repeated_setup, host_bits]


def main():
    failed = []
    with TwoNamespaces() as net:
        daemon = GuestDaemon(DAEMON, NS1, ("--log-level", "debug"))
        try:
            for case in CASES:
                try:
                    case(net)
                    print("%s: ok" % case.__name__)
                except Exception:  # every case runs; each failure is reported
                    traceback.print_exc()
                    print("%s: FAILED" % case.__name__)
                    failed.append(case.__name__)
        finally:
            daemon.stop()
    if failed:
        print("field safety: failed: %s" % ", ".join(failed))
        return 1
    print("field safety: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
