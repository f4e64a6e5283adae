#!/usr/bin/python3
"""Both WireGuard backends on a kernel that has WireGuard (guest test of the
VM bed).

For each setting of KESTRUNE_WIREGUARD_BACKEND a fresh daemon in one
namespace creates an interface whose peer is a kernel WireGuard link in the
other namespace, through its control socket. Checked for each: the INFO line
naming the backend, the link's kind, the peer as `wg show` reads it back
(over the kernel's netlink or wireguard-go's control socket), a ping through
the tunnel, a statistics message with the handshaken peer, and after removal
no link, no control socket and no wireguard-go process. Forced userspace
serves the interface with wireguard-go although the kernel could; automatic
and forced kernel keep the kernel device.

Usage: vm_wireguard_backends.py <kestrune-service>
"""

import base64
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import GuestDaemon, NS1, NS2, TwoNamespaces, check, generate_control_client, run  # noqa: E402

DAEMON = sys.argv[1]
IFNAME = "wgback"
SOCKET_DIR = "/var/run/wireguard"
SOCKET = os.path.join(SOCKET_DIR, IFNAME + ".sock")

generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402

KERNEL_LINE = "Interface %s uses the kernel WireGuard backend" % IFNAME
USERSPACE_LINE = "Interface %s uses the userspace WireGuard backend (wireguard-go)" % IFNAME

# setting (None: unset), the INFO line, the link kind, whether wireguard-go serves it
CASES = [
    ("userspace", USERSPACE_LINE, "tun", True),
    ("auto", KERNEL_LINE, "wireguard", False),
    (None, KERNEL_LINE, "wireguard", False),
    ("kernel", KERNEL_LINE, "wireguard", False),
]


def hex_key(b64):
    return base64.b64decode(b64).hex()


def eventually(condition, what, seconds=30):
    """Waits, bounded, for a condition that follows an action."""
    deadline = time.monotonic() + seconds
    while not condition():
        check(time.monotonic() < deadline, what)
        time.sleep(0.1)


def link_kind(ns, name):
    """The link's kind, or None when there is no such link."""
    done = subprocess.run(["ip", "-n", ns, "-details", "-json", "link", "show", name], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout)[0].get("linkinfo", {}).get("info_kind", "")


def wireguard_go_pids():
    done = subprocess.run(["pgrep", "-x", "wireguard-go"], capture_output=True, text=True)
    return [int(pid) for pid in done.stdout.split()]


def far_side(net):
    """A kernel WireGuard link in NS2 whose peer is the daemon's interface."""
    net.key1, net.key2 = run("wg", "genkey").strip(), run("wg", "genkey").strip()
    net.pub1 = run("wg", "pubkey", stdin=net.key1).strip()
    net.pub2 = run("wg", "pubkey", stdin=net.key2).strip()
    run("ip", "-n", NS2, "link", "add", "wg0", "type", "wireguard")
    net.ns2("wg", "set", "wg0", "private-key", "/dev/stdin", "listen-port", str(net.PORT2),
            "peer", net.pub1, "allowed-ips", net.TUNNEL1 + "/32", stdin=net.key2 + "\n")
    run("ip", "-n", NS2, "address", "add", net.TUNNEL2 + "/24", "dev", "wg0")
    run("ip", "-n", NS2, "link", "set", "wg0", "up")


def one_case(net, setting, line, kind, userspace):
    label = "KESTRUNE_WIREGUARD_BACKEND=%s" % ("(unset)" if setting is None else setting)
    env = dict(os.environ)
    env.pop("KESTRUNE_WIREGUARD_BACKEND", None)
    if setting is not None:
        env["KESTRUNE_WIREGUARD_BACKEND"] = setting
    daemon = GuestDaemon(DAEMON, NS1, args=["--stats-period", "2"], env=env)
    channel = grpc.insecure_channel("unix:///var/run/orvanel.socket")
    stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
    try:
        stub.CreateInterface(pb.CreateInterfaceRequest(config=pb.InterfaceConfig(
            name=IFNAME, prvkey=net.key1, address=net.TUNNEL1 + "/24", port=net.PORT1,
            peers=[pb.Peer(public_key=hex_key(net.pub2), endpoint="%s:%d" % (net.UNDERLAY2, net.PORT2),
                           allowed_ips=[net.TUNNEL2 + "/32"])])), timeout=60)

        check(line in daemon.output(), "%s: no line %r:\n%s" % (label, line, daemon.output()))
        check(link_kind(NS1, IFNAME) == kind, "%s: link kind %r, not %r" % (label, link_kind(NS1, IFNAME), kind))
        children = wireguard_go_pids()
        if userspace:
            check(len(children) == 1, "%s: wireguard-go processes: %s" % (label, children))
            check(os.path.exists(SOCKET), "%s: no control socket %s" % (label, SOCKET))
            directory = os.stat(SOCKET_DIR)
            check(directory.st_uid == 0 and directory.st_mode & 0o777 == 0o700,
                  "%s: %s is %o, owner %d" % (label, SOCKET_DIR, directory.st_mode & 0o777, directory.st_uid))
            # Keys reach wireguard-go over its socket only.
            for name in ("cmdline", "environ"):
                with open("/proc/%d/%s" % (children[0], name), "rb") as source:
                    exposed = source.read().decode(errors="replace")
                for secret in (net.key1, hex_key(net.key1)):
                    check(secret not in exposed, "%s: the private key is in wireguard-go's %s" % (label, name))
        else:
            check(children == [], "%s: wireguard-go runs: %s" % (label, children))
            check(not os.path.exists(SOCKET), "%s: a control socket %s" % (label, SOCKET))

        # `wg` reads the device back the way it is served.
        shown = net.ns1("wg", "show", IFNAME, "dump").splitlines()
        check(len(shown) == 2 and shown[1].split("\t")[0] == net.pub2, "%s: wg show dump:\n%s" % (label, shown))
        check(shown[0].split("\t")[2] == str(net.PORT1), "%s: listen port in %s" % (label, shown[0]))

        net.ns1("ping", "-c", "2", "-W", "5", net.TUNNEL2)

        stream = stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=IFNAME), timeout=60)
        first = next(stream)
        stream.cancel()
        peer = {p.public_key: p for p in first.peers}.get(hex_key(net.pub2))
        check(first.listen_port == net.PORT1, "%s: listen port %d in the stream" % (label, first.listen_port))
        check(peer is not None and peer.last_handshake > 0 and peer.tx_bytes > 0 and peer.rx_bytes > 0,
              "%s: first statistics message: %s" % (label, first))

        stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name=IFNAME), timeout=60)
        check(link_kind(NS1, IFNAME) is None, "%s: %s is still there" % (label, IFNAME))
        eventually(lambda: wireguard_go_pids() == [], "%s: wireguard-go outlived the removal" % label)
        check(not os.path.exists(SOCKET), "%s: %s outlived the removal" % (label, SOCKET))
        check(daemon.process.poll() is None, "%s: the daemon ended" % label)
        print("%s: %s, link kind %s, wg show, ping, stream, removal clean" % (label, line, kind), flush=True)
    finally:
        channel.close()
        daemon.stop()


def main():
    with TwoNamespaces() as net:
        far_side(net)
        for case in CASES:
            one_case(net, *case)
    print("wireguard backends: ok")


if __name__ == "__main__":
    main()
