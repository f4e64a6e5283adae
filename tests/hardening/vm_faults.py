#!/usr/bin/python3
"""Faults around the daemon on a real kernel (guest test of the VM bed):
a `resolvconf` that fails or stops reading, existing and missing kernel
objects, a daemon without the right to change the network, clients that
vanish mid-stream, and a SIGKILL during a stream with a restart. After each
one the daemon must still serve, and the host must hold exactly what the
failure policy says (nothing rolled back, nothing half-removed). Last, no
private or preshared key may appear in anything the daemons logged, console
included, at the most verbose level.

Usage: vm_faults.py <kestrune-service>
"""

import base64
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events

DAEMON = sys.argv[1]
SOCKET = "/run/orvanel.socket"
NETNS = "kfault"
PRIVATE_KEY = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
PEER_KEY_HEX = bytes(range(101, 133)).hex()
PRESHARED_KEY = bytes(range(201, 233))


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, check=True).stdout


sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import GuestDaemon, check, generate_control_client  # noqa: E402

generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402


def links():
    return run("ip", "-n", NETNS, "-o", "link", "show")


class Resolvconf:
    """A stand-in `resolvconf` whose behaviour the test switches."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fake-bin-")
        self.mode = os.path.join(self.dir, "mode")
        with open(os.path.join(self.dir, "resolvconf"), "w") as script:
            script.write("#!/bin/bash\n"
                         "case $(cat %s) in\n"
                         "  fail) cat >/dev/null; echo 'resolvconf: refused'; exit 1 ;;\n"
                         "  early) exec 0<&-; sleep 0.2; exit 0 ;;\n"
                         "  *) cat >/dev/null; exit 0 ;;\n"
                         "esac\n" % self.mode)
        os.chmod(os.path.join(self.dir, "resolvconf"), 0o755)
        self.set("ok")

    def set(self, mode):
        with open(self.mode, "w") as out:
            out.write(mode)


def start_daemon(path, prefix=()):
    """The daemon at its most verbose, finding commands on `path`."""
    return GuestDaemon(DAEMON, NETNS, ("--log-level", "trace", "--stats-period", "1"), prefix,
                       dict(os.environ, PATH=path))


def call(method, request):
    with grpc.insecure_channel("unix://" + SOCKET) as channel:
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        try:
            result = getattr(stub, method)(request, timeout=30)
            if method == "ReadInterfaceData":
                return grpc.StatusCode.OK, next(result)
            return grpc.StatusCode.OK, None
        except grpc.RpcError as error:
            return error.code(), error.details()


# A fresh port for every creation: the kernel frees a deleted device's UDP
# socket a little later, and a new device on the same port would fail.
PORTS = iter(range(51820, 52820))


def create(name, dns="", port=None):
    return call("CreateInterface", pb.CreateInterfaceRequest(
        config=pb.InterfaceConfig(name=name, prvkey=PRIVATE_KEY, address="192.0.2.1/24",
                                  port=next(PORTS) if port is None else port,
                                  peers=[pb.Peer(public_key=PEER_KEY_HEX, preshared_key=PRESHARED_KEY.hex(),
                                                 endpoint="203.0.113.7:51820", allowed_ips=["198.51.100.0/24"])]),
        dns=dns))


def remove(name):
    return call("RemoveInterface", pb.RemoveInterfaceRequest(interface_name=name))


def assert_serves():
    code, _ = create("wgalive")
    check(code == grpc.StatusCode.OK, "create after the fault: %s" % code)
    check("wgalive" in links(), "wgalive missing")
    code, _ = remove("wgalive")
    check(code == grpc.StatusCode.OK, "remove after the fault: %s" % code)
    check("wgalive" not in links(), "wgalive left behind")


def open_stream(name):
    """A raw stream: returns the socket once the first message arrived."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(10)
    sock.connect(SOCKET)
    conn.initiate_connection()
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"),
                               (":path", "/client.DesktopDaemonService/ReadInterfaceData"), (":authority", "x"),
                               ("content-type", "application/grpc"), ("te", "trailers")])
    body = pb.ReadInterfaceDataRequest(interface_name=name).SerializeToString()
    conn.send_data(stream, b"\x00" + len(body).to_bytes(4, "big") + body, end_stream=True)
    sock.sendall(conn.data_to_send())
    while True:
        events = conn.receive_data(sock.recv(65536))
        sock.sendall(conn.data_to_send())
        if any(isinstance(event, h2.events.DataReceived) for event in events):
            return sock


def dns_faults(resolvconf):
    resolvconf.set("fail")
    code, message = create("wgdns", dns="192.0.2.53")
    check(code == grpc.StatusCode.INTERNAL, "failing resolvconf: %s" % code)
    check(message.startswith("Failed to configure DNS for WireGuard interface wgdns: "), message)
    # Nothing is rolled back: the link stays, configured, until a remove.
    check("wgdns" in links(), "the link was rolled back")
    resolvconf.set("ok")
    check(remove("wgdns")[0] == grpc.StatusCode.OK, "remove after a DNS failure")
    check("wgdns" not in links(), "wgdns left behind")

    # Exits without reading: the write may meet a closed pipe, which must
    # fail the call (or pass, had it been written first), never the daemon.
    resolvconf.set("early")
    for _ in range(5):
        code, message = create("wgdns", dns="192.0.2.53")
        check(code == grpc.StatusCode.OK or message.startswith("Failed to configure DNS"), "%s %s" % (code, message))
    resolvconf.set("ok")
    check(remove("wgdns")[0] == grpc.StatusCode.OK, "remove after early exits")
    print("resolvconf failing and exiting early: ok")


def kernel_answers():
    # EEXIST: creating an existing interface again counts as success.
    port = next(PORTS)
    for _ in range(2):
        code, details = create("wgtwice", port=port)
        check(code == grpc.StatusCode.OK, "create over an existing link: %s %s" % (code, details))
    check(links().count("wgtwice") == 1, "two links")
    check(remove("wgtwice")[0] == grpc.StatusCode.OK, "remove wgtwice")
    # A missing interface: the kernel's refusal reaches the client.
    code, message = remove("wgnone")
    check(code == grpc.StatusCode.INTERNAL and message.startswith("Failed to remove WireGuard interface wgnone: "),
          "%s %s" % (code, message))
    print("existing and missing kernel objects: ok")


def assert_no_secrets(daemons):
    """No private or preshared key, in hex or Base64, in any line written."""
    private = base64.b64decode(PRIVATE_KEY)
    secrets = (PRIVATE_KEY, private.hex(), private.hex().upper(), PRESHARED_KEY.hex(),
               base64.b64encode(PRESHARED_KEY).decode())
    for daemon in daemons:
        text = daemon.everything_logged()
        check("Received a request to create a new interface" in text, "nothing logged?")
        for secret in secrets:
            check(secret not in text, "a key appears in the logs of %s" % daemon.log_dir)
    print("no key material in any log: ok")


def main():
    run("ip", "netns", "add", NETNS)
    run("ip", "-n", NETNS, "link", "set", "lo", "up")
    resolvconf = Resolvconf()
    path = resolvconf.dir + ":" + os.environ["PATH"]
    daemon = start_daemon(path)
    daemons = [daemon]
    try:
        dns_faults(resolvconf)
        kernel_answers()
        assert_serves()

        # Clients that vanish mid-stream: each collector ends at its next
        # hand-over, and the descriptors come back.
        check(create("wgstream", port=53000)[0] == grpc.StatusCode.OK, "create wgstream")
        time.sleep(1)
        baseline = daemon.fds()
        for _ in range(10):
            open_stream("wgstream").close()
        deadline = time.monotonic() + 10
        while daemon.fds() > baseline and time.monotonic() < deadline:
            time.sleep(0.2)
        check(daemon.fds() <= baseline, "descriptors after vanished streams: %d > %d" % (daemon.fds(), baseline))
        assert_serves()
        print("clients vanishing mid-stream: ok")

        # SIGKILL with a stream open, then a restart over the stale socket.
        held = open_stream("wgstream")
        stale = os.stat(SOCKET).st_ino
        os.kill(daemon.pid, signal.SIGKILL)
        daemon.process.wait(timeout=10)
        held.close()
        check(os.path.exists(SOCKET), "the killed daemon's socket file vanished")
        daemon = start_daemon(path)
        daemons.append(daemon)
        check(os.stat(SOCKET).st_ino != stale, "stale socket not replaced")
        code, data = call("ReadInterfaceData", pb.ReadInterfaceDataRequest(interface_name="wgstream"))
        check(code == grpc.StatusCode.OK and data.listen_port == 53000, "stream after restart: %s" % code)
        check(remove("wgstream")[0] == grpc.StatusCode.OK, "remove wgstream")
        assert_serves()
        print("SIGKILL during a stream and restart: ok")
    finally:
        daemon.stop()

    # Without CAP_NET_ADMIN the kernel refuses (EPERM): answered, nothing made.
    daemon = start_daemon(path, prefix=("setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"))
    daemons.append(daemon)
    try:
        code, message = create("wgperm")
        check(code == grpc.StatusCode.INTERNAL and message.startswith("Failed to create WireGuard interface wgperm: "),
              "%s %s" % (code, message))
        check("wgperm" not in links(), "wgperm created without the right to")
        check(daemon.process.poll() is None, "daemon ended")
        print("kernel refusing (EPERM): ok")
    finally:
        daemon.stop()
    assert_no_secrets(daemons)
    run("ip", "netns", "del", NETNS)
    print("vm faults: ok")


if __name__ == "__main__":
    main()
