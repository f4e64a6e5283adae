#!/usr/bin/python3
"""What the daemon does on a real kernel, call by call (guest test of the VM bed).

- Create steps that fail after the link exists: configure_interface (an
  IPv6 address where IPv6 is disabled) and add_peer_routing (an IPv6 allowed
  IP there): each answers its own message, and what was done stays.
- The DNS split as `resolvconf` receives it, through a recording stand-in
  first on the search path: not run without a server, "-x" without domains,
  every domain on its own line, the empty one after a trailing comma too.
- The handlers' lines in the JSON log file, in order, with levels and spans.
- A peer key given in upper-case hexadecimal comes back in lower case; a
  peer without a handshake is in no message.
- Ticks follow the schedule counted from the stream's start: never early,
  and lateness does not build up from tick to tick.
- A cancelled stream logs "channel closed" and the end message; a stream
  whose read fails while messages wait delivers them, then ends OK.

Usage: vm_daemon_conformance.py <kestrune-service>
"""

import base64
import datetime
import glob
import json
import os
import stat
import sys
import time

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import GuestDaemon, NS1, NS2, TwoNamespaces, check, generate_control_client, run  # noqa: E402
from windowless_reader import WindowlessReader  # noqa: E402

DAEMON = sys.argv[1]
SOCKET = "/run/orvanel.socket"
PERIOD = 1
CALLS = "/tmp/work/resolvconf-calls"
SERVICE = "kestrune_client::service"

generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402


def hex_key(b64):
    return base64.b64decode(b64).hex()


def recording_resolvconf():
    """A `resolvconf` that keeps each call's arguments and standard input in
    a numbered folder of CALLS; returns the folder to put first on PATH."""
    folder = "/tmp/work/fake-bin"
    os.makedirs(folder)
    os.makedirs(CALLS)
    path = os.path.join(folder, "resolvconf")
    with open(path, "w") as script:
        script.write('#!/bin/sh\n'
                     'call="%s/$(printf %%04d "$(ls "%s" | wc -l)")"\n'
                     'mkdir "$call"\n'
                     'printf "%%s\\n" "$@" > "$call/args"\n'
                     'cat > "$call/stdin"\n' % (CALLS, CALLS))
    os.chmod(path, stat.S_IRWXU)
    return folder


def resolvconf_calls():
    calls = []
    for name in sorted(os.listdir(CALLS)):
        with open(os.path.join(CALLS, name, "args")) as args, open(os.path.join(CALLS, name, "stdin")) as stdin:
            calls.append((args.read().splitlines(), stdin.read()))
    return calls


class Log:
    """The daemon's JSON log file."""

    def __init__(self, daemon):
        self.daemon = daemon

    def records(self):
        records = []
        for name in sorted(glob.glob(os.path.join(self.daemon.log_dir, "orvanel-service.log.*"))):
            with open(name) as log:
                records += [json.loads(line) for line in log if line.endswith("\n")]
        return records

    def service(self, name):
        """(level, message, span) of the daemon's own records that name the
        interface in their message or their span."""
        found = []
        for record in self.records():
            if record["target"] != SERVICE:
                continue
            message, span = record["fields"]["message"], record.get("span")
            if name in message or (span or {}).get("interface_name") == name:
                found.append((record["level"], message, span))
        return found

    def wait_for(self, message, timeout=10):
        deadline = time.monotonic() + timeout
        while not any(r["fields"]["message"] == message for r in self.records()):
            check(time.monotonic() < deadline, "never logged: %r" % message)
            time.sleep(0.05)


def span(name, ifname):
    return {"interface_name": ifname, "name": name}


def call_status(call, request):
    try:
        call(request, timeout=30)
    except grpc.RpcError as error:
        return error.code(), error.details()
    return grpc.StatusCode.OK, None


def link_exists(ifname):
    return ifname in run("ip", "-n", NS1, "-o", "link", "show")


def timestamp(record):
    return datetime.datetime.strptime(record["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def check_create_failures(stub, log, key):
    """configure_interface and add_peer_routing failing after the link exists."""
    ipv6_peer = pb.Peer(public_key=hex_key(run("wg", "pubkey", stdin=run("wg", "genkey")).strip()),
                        allowed_ips=["2001:db8:77::/48"])
    cases = [
        # (name, config, message prefix, steps logged before the failure)
        ("wgcfg", pb.InterfaceConfig(name="wgcfg", prvkey=key, address="2001:db8::1/64"),
         "Failed to configure WireGuard interface wgcfg: Netlink error: ", []),
        ("wgroute", pb.InterfaceConfig(name="wgroute", prvkey=key, address="203.0.113.77/24", port=51977,
                                       peers=[ipv6_peer]),
         "Failed to configure routing for WireGuard interface wgroute: Netlink error: ",
         ["Configuring interface wgroute routing"]),
    ]
    for name, config, prefix, later_steps in cases:
        code, details = call_status(stub.CreateInterface, pb.CreateInterfaceRequest(config=config))
        check(code == grpc.StatusCode.INTERNAL and details.startswith(prefix), "%s: %s %s" % (name, code, details))
        log.wait_for(details)
        expected = ["Creating new interface %s" % name, "Done creating a new interface %s" % name,
                    "Preparing DNS configuration for interface %s" % name,
                    'DNS configuration for interface %s: DNS: [], Search domains: [""]' % name] + later_steps
        records = log.service(name)
        check(records == [("DEBUG", m, span("create_interface", name)) for m in expected]
              + [("ERROR", details, span("create_interface", name))], "%s records: %s" % (name, records))
        check(link_exists(name), "%s: the link did not stay behind" % name)

    # The routing failure leaves the interface configured: address, key, port, peer.
    check("203.0.113.77/24" in run("ip", "-n", NS1, "-o", "address", "show", "dev", "wgroute"), "wgroute address")
    dump = run("ip", "netns", "exec", NS1, "wg", "show", "wgroute", "dump").splitlines()
    check(dump[0].split("\t")[0] == key and dump[0].split("\t")[2] == "51977", "wgroute device: %s" % dump[0])
    check(len(dump) == 2 and dump[1].split("\t")[3] == "2001:db8:77::/48", "wgroute peer: %s" % dump[1:])
    # Their links deleted behind the daemon's back: it cleans up after each
    # (its resolver entry too) before the next check counts resolvconf calls.
    for name in ("wgcfg", "wgroute"):
        run("ip", "-n", NS1, "link", "del", name)
        log.wait_for("Interface %s is gone (deleted behind the daemon's back); its rules and DNS entry were removed"
                     % name)


def check_dns_split(stub, log, key):
    """What reaches `resolvconf` for each `dns` text, and the lines around it."""
    cases = [
        # (dns or None, resolvconf arguments after the name or None, its standard input)
        ("example.org, corp.test", None, None),
        (None, None, None),
        ("", None, None),
        ("192.0.2.53, example.org,corp.test", ["-m", "0"], "nameserver 192.0.2.53\nsearch example.org\nsearch corp.test\n"),
        ("192.0.2.53,", ["-m", "0"], "nameserver 192.0.2.53\nsearch \n"),
        ("192.0.2.53, 2001:db8::53", ["-m", "0", "-x"], "nameserver 192.0.2.53\nnameserver 2001:db8::53\n"),
    ]
    for number, (dns, args, stdin) in enumerate(cases):
        name = "wgdns%d" % number
        before = len(resolvconf_calls())
        request = pb.CreateInterfaceRequest(config=pb.InterfaceConfig(name=name, prvkey=key,
                                                                      address="203.0.113.%d/32" % (number + 10)))
        if dns is not None:
            request.dns = dns
        code, details = call_status(stub.CreateInterface, request)
        check(code == grpc.StatusCode.OK, "%s (dns %r): %s %s" % (name, dns, code, details))
        calls = resolvconf_calls()[before:]
        if args is None:
            check(calls == [], "%s: resolvconf ran for dns %r: %s" % (name, dns, calls))
        else:
            check(calls == [(["-a", name] + args, stdin)], "%s: resolvconf calls for dns %r: %s" % (name, dns, calls))

        code, details = call_status(stub.RemoveInterface, pb.RemoveInterfaceRequest(interface_name=name))
        check(code == grpc.StatusCode.OK, "remove %s: %s %s" % (name, code, details))
        # Only a tunnel whose DNS was set has a resolver entry to clear.
        cleared = [] if args is None else [(["-d", name, "-f"], "")]
        check(resolvconf_calls()[before + len(calls):] == cleared, "%s: resolvconf calls on remove: %s"
              % (name, resolvconf_calls()[before + len(calls):]))
        check(not link_exists(name), "%s still exists" % name)

        # The handlers' lines, in order, in their spans.
        log.wait_for("Finished removing interface %s" % name)
        pieces = [piece.strip() for piece in (dns or "").split(",")]
        servers = [piece for piece in pieces if piece[:1].isdigit()]
        domains = [piece for piece in pieces if not piece[:1].isdigit()]
        servers_form = "[%s]" % ", ".join(servers)
        domains_form = "[%s]" % ", ".join('"%s"' % domain for domain in domains)
        dns_step = ("The following DNS servers will be set: %s, search domains: %s" % (servers_form, domains_form)
                    if servers else
                    "No DNS configuration provided for interface %s, skipping DNS configuration" % name)
        created = ["Creating new interface %s" % name, "Done creating a new interface %s" % name,
                   "Preparing DNS configuration for interface %s" % name,
                   "DNS configuration for interface %s: DNS: %s, Search domains: %s" % (name, servers_form,
                                                                                        domains_form),
                   "Configuring interface %s routing" % name, dns_step,
                   "Finished creating a new interface %s" % name]
        removed = ["Removing interface %s" % name, "Cleaning up interface %s routing" % name,
                   "Finished removing interface %s" % name]
        expected = ([("DEBUG", m, span("create_interface", name)) for m in created]
                    + [("DEBUG", m, span("remove_interface", name)) for m in removed])
        records = log.service(name)
        check(records == expected, "%s records:\n%s\nexpected:\n%s" % (name, records, expected))

    # The request lines come before the span, without it.
    requests = [(r["level"], r.get("span")) for r in log.records()
                if r["fields"]["message"] in ("Received a request to create a new interface",
                                              "Received a request to remove an interface")]
    check(requests and set(requests) == {("DEBUG", None)}, "request lines: %s" % requests)


def check_stream(stub, log, net, peer_pub, idle_pub):
    """Keys, peer filter, the schedule, the read lines, and the cancel."""
    opened = time.monotonic()
    stream = stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wgup"), timeout=120)
    arrivals, messages = [], []
    for _ in range(8):
        messages.append(next(stream))
        arrivals.append(time.monotonic() - opened)
    stream.cancel()

    first = {peer.public_key: peer for peer in messages[0].peers}
    check(list(first) == [hex_key(peer_pub)], "first message peers: %s (the key was given upper-case)" % list(first))
    check(first[hex_key(peer_pub)].last_handshake > 0, "handshake missing: %s" % messages[0])
    check(all(len(m.peers) == 0 or hex_key(idle_pub) not in [p.public_key for p in m.peers] for m in messages),
          "the peer without a handshake was reported")
    check(all(m.listen_port == net.PORT1 for m in messages), "listen port")
    for tick, arrival in enumerate(arrivals):
        check(arrival >= tick * PERIOD - 0.02, "message %d came %.3f s after opening: ahead of the schedule"
              % (tick, arrival))

    end = ("The client has disconnected from the network usage statistics data stream for interface wgup, "
           "stopping the statistics data collection task.")
    log.wait_for(end)
    records = [r for r in log.records() if r["target"] == SERVICE
               and ("wgup" in r["fields"]["message"] or (r.get("span") or {}).get("interface_name") == "wgup")]
    here = span("read_interface_data", "wgup")
    start = next(i for i, r in enumerate(records) if r["fields"]["message"].startswith("Received a request to start"))
    stream_records = records[start:]
    lines = [(r["level"], r["fields"]["message"], r.get("span")) for r in stream_records]
    # Keys appear in Base64 in the log; the peers in the device's order.
    check(lines[:4] == [
        ("DEBUG", "Received a request to start a new network usage stats data stream for interface wgup", None),
        ("INFO", "Spawning statistics collector task for interface wgup", here),
        ("DEBUG", "Gathering network usage statistics for client's network activity on wgup", here),
        ("DEBUG", "Found 2 peers configured on WireGuard interface", here),
    ], "first tick's lines:\n%s" % "\n".join(map(str, lines[:4])))
    check(sorted(lines[4:6]) == sorted([("DEBUG", "Peer %s statistics changed; keeping it." % peer_pub, here),
                                        ("DEBUG", "Peer %s statistics didn't change; ignoring it." % idle_pub, here)]),
          "first tick's peer lines: %s" % lines[4:6])
    check(lines[6] == ("DEBUG", "Network activity statistics for interface wgup sent to the client", here),
          "first tick's last line: %s" % (lines[6],))
    check(lines[-2:] == [("ERROR", "Couldn't send network usage stats update for wgup: channel closed", here),
                         ("DEBUG", end, here)], "cancel lines: %s" % lines[-2:])

    # The schedule counts from the start: no tick is early, and the lateness
    # of tick k over start + k periods does not grow tick after tick, as it
    # would if each tick were counted from the end of the one before.
    # The request line is logged before the schedule starts: no tick may
    # come earlier than its count of periods after it.
    requested = timestamp(stream_records[0])
    gathered = [timestamp(r) for r in stream_records if r["fields"]["message"].startswith("Gathering")]
    check(len(gathered) >= 8, "ticks gathered: %d" % len(gathered))
    lateness = [at - requested - tick * PERIOD for tick, at in enumerate(gathered[:8])]
    check(min(lateness) >= 0, "a tick came early: %s" % lateness)
    check(any(later <= earlier for earlier, later in zip(lateness[1:], lateness[2:])),
          "lateness built up tick after tick: %s" % lateness)
    print("tick lateness (s): %s" % ", ".join("%.4f" % late for late in lateness))


def check_read_failure_with_queued_messages(stub, log, key):
    """Messages waiting behind a closed window are delivered after the read
    fails; then the stream ends OK."""
    code, details = call_status(stub.CreateInterface, pb.CreateInterfaceRequest(
        config=pb.InterfaceConfig(name="wgq", prvkey=key, address="203.0.113.5/24", port=51905)))
    check(code == grpc.StatusCode.OK, "create wgq: %s %s" % (code, details))
    reader = WindowlessReader(SOCKET, pb.ReadInterfaceDataRequest(interface_name="wgq").SerializeToString())
    sent = "Network activity statistics for interface wgq sent to the client"
    deadline = time.monotonic() + 30
    while sum(r["fields"]["message"] == sent for r in log.records()) < 3:
        check(time.monotonic() < deadline, "fewer than three messages queued")
        reader.pump(0.5)
    check([pb.InterfaceData.FromString(body) for body in reader.message_bodies()] == [], "data came through a closed window")
    run("ip", "-n", NS1, "link", "del", "wgq")
    log.wait_for("The client has disconnected from the network usage statistics data stream for interface wgq, "
                 "stopping the statistics data collection task.")
    reader.open_window()
    reader.pump(20)
    handed_over = sum(r["fields"]["message"] == sent for r in log.records())
    delivered = [pb.InterfaceData.FromString(body) for body in reader.message_bodies()]
    check(reader.trailers is not None and reader.trailers.get("grpc-status") == "0", "trailers: %s" % reader.trailers)
    check(len(delivered) == handed_over >= 3, "%d messages delivered, %d handed over" % (len(delivered), handed_over))
    check(all(m.listen_port == 51905 for m in delivered), "queued messages: %s" % delivered)
    check(any(r["fields"]["message"].startswith("Failed to retrieve network usage stats for interface wgq: ")
              and r["level"] == "ERROR" for r in log.records()), "no read failure logged")


def main():
    with TwoNamespaces() as net:
        # New links in the daemon's namespace get no IPv6: addresses and
        # routes of that family are refused there.
        net.ns1("sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1")
        key1, key2 = run("wg", "genkey").strip(), run("wg", "genkey").strip()
        pub1, pub2 = run("wg", "pubkey", stdin=key1).strip(), run("wg", "pubkey", stdin=key2).strip()
        idle_pub = run("wg", "pubkey", stdin=run("wg", "genkey")).strip()
        run("ip", "-n", NS2, "link", "add", "wgpeer", "type", "wireguard")
        net.ns2("wg", "set", "wgpeer", "private-key", "/dev/stdin", "listen-port", str(net.PORT2), "peer", pub1,
                "endpoint", "%s:%d" % (net.UNDERLAY1, net.PORT1), "allowed-ips", net.TUNNEL1 + "/32",
                stdin=key2 + "\n")
        run("ip", "-n", NS2, "address", "add", net.TUNNEL2 + "/24", "dev", "wgpeer")
        run("ip", "-n", NS2, "link", "set", "wgpeer", "up")

        fake_bin = recording_resolvconf()
        daemon = GuestDaemon(DAEMON, NS1, ("--log-level", "debug", "--stats-period", str(PERIOD)),
                             env=dict(os.environ, PATH=fake_bin + ":" + os.environ["PATH"]))
        log = Log(daemon)
        try:
            with grpc.insecure_channel("unix://" + SOCKET) as channel:
                stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
                check_create_failures(stub, log, key1)
                check_dns_split(stub, log, key1)

                code, details = call_status(stub.CreateInterface, pb.CreateInterfaceRequest(config=pb.InterfaceConfig(
                    name="wgup", prvkey=key1, address=net.TUNNEL1 + "/24", port=net.PORT1,
                    peers=[pb.Peer(public_key=hex_key(pub2).upper(), endpoint="%s:%d" % (net.UNDERLAY2, net.PORT2),
                                   allowed_ips=[net.TUNNEL2 + "/32"]),
                           pb.Peer(public_key=hex_key(idle_pub).upper(), allowed_ips=["203.0.113.9/32"])])))
                check(code == grpc.StatusCode.OK, "create wgup: %s %s" % (code, details))
                net.ns1("ping", "-c", "1", "-W", "5", net.TUNNEL2)
                check_stream(stub, log, net, pub2, idle_pub)
                check_read_failure_with_queued_messages(stub, log, key2)
        finally:
            daemon.stop()
    print("daemon conformance: ok")


if __name__ == "__main__":
    main()
