#!/usr/bin/python3
"""The daemon's costs on a real kernel (guest program of the VM bed).

Prints figures and asserts nothing on time; it fails only when a step does
not work at all (a create answered with an error, wg-quick failing...).

  1. CreateInterface / RemoveInterface through the socket for 1, 100 and
     1000 peers next to the commands that do the same kernel work (`ip link
     add`, `wg setconf`, `ip -batch` of the address, link up and routes) and
     `ip link del`, in alternating rounds; medians and ratios (section
     `commands`). Section `latency`: the same with and without DNS next to
     `wg-quick up` / `down`.
  2. The daemon's floor: netlink exchanges a create performs (counted from
     the code, its sockets checked with strace) times the cost of one
     exchange (netlink_bench), plus one resolvconf run.
  3. The statistics collector's cost per tick for 1000 peers next to one
     `wg show <if> dump`.
  4. Idle RSS and RSS per open stream, next to bare gRPC servers: gRPC
     alone; gRPC with the protocol's generated code; that with the other
     libraries the daemon loads when it starts (the baseline); and a server
     that holds streams open (gRPC's own cost of an open stream).
  5. The userspace backend (wireguard-go, forced with
     KESTRUNE_WIREGUARD_BACKEND=userspace) next to the kernel backend:
     create/remove latency and the tick cost, the same way as 1 and 3.

Usage: daemon_bench.py <kestrune-service> <bare_grpc_server> <bare_protocol_server>
                       <bare_library_server> <bare_stream_server> <netlink_bench>
                       [--peers 1,100,1000] [--daemon-rounds 1:7,100:3,1000:2]
                       [--wgquick-rounds 1:5,100:2,1000:1] [--wgquick-dns-max-peers 100]
                       [--sections commands,memory] (also floor,latency,tick,backends,kernel)

`--sections kernel` (without latency) runs only the kernel-work profile that
the latency section prints per peer count.
wg-quick runs with DNS only up to --wgquick-dns-max-peers peers: one 1000-peer
`up` takes minutes under emulation, and DNS adds one resolvconf run to it.
"""

import argparse
import base64
import contextlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time



def rss_kib(pid):
    """Resident KiB as the page tables hold them (smaps_rollup). VmRSS in
    /proc/PID/status lags on this kernel: each thread folds its page counts
    into it only every 64 faults, so a process of a dozen threads can read
    a few MiB off, and two readings of an idle one can differ by that."""
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith("Rss:"):
                return int(line.split()[1])
    raise RuntimeError("no Rss for %d" % pid)


def rss_by_mapping(pid):
    """Resident KiB per mapped file (by name; the program itself as
    "(program)"), and of the anonymous mappings (heap, thread stacks,
    arenas) together, from /proc/PID/smaps."""
    program = os.path.realpath("/proc/%d/exe" % pid)
    found = {}
    name = None
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = fields[5] if len(fields) > 5 else ""
                if path == program:
                    name = "(program)"
                elif path.startswith("/"):
                    name = os.path.basename(path)
                else:
                    name = "(anonymous: heap, stacks, arenas)"
            elif fields[0] == "Rss:":
                found[name] = found.get(name, 0) + int(fields[1])
    return found


def parse_counts(text):
    return {int(k): int(v) for k, v in (item.split(":") for item in text.split(","))}


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("daemon")
    parser.add_argument("bare_server")
    parser.add_argument("bare_protocol_server")
    parser.add_argument("bare_library_server")
    parser.add_argument("bare_stream_server")
    parser.add_argument("netlink_bench")
    parser.add_argument("--peers", default="1,100,1000", type=lambda t: [int(n) for n in t.split(",")])
    parser.add_argument("--daemon-rounds", default="1:7,100:3,1000:2", type=parse_counts)
    parser.add_argument("--wgquick-rounds", default="1:5,100:2,1000:1", type=parse_counts)
    parser.add_argument("--wgquick-dns-max-peers", default=100, type=int)
    parser.add_argument("--sections", default="commands,memory", type=lambda t: t.split(","))
    return parser.parse_args()


ARGS = parse_arguments()
DAEMON, BARE_SERVER, NETLINK_BENCH = ARGS.daemon, ARGS.bare_server, ARGS.netlink_bench
BARE_PROTOCOL_SERVER = ARGS.bare_protocol_server
BARE_LIBRARY_SERVER, BARE_STREAM_SERVER = ARGS.bare_library_server, ARGS.bare_stream_server
PEER_COUNTS = ARGS.peers
DAEMON_ROUNDS = ARGS.daemon_rounds
WGQUICK_ROUNDS = ARGS.wgquick_rounds
WGQUICK_DNS_MAX_PEERS = ARGS.wgquick_dns_max_peers
WORK = os.getcwd()
IFNAME = "wgbench"
ADDRESS = "198.51.100.1/24"
PORT = 51820
ENDPOINT = "192.0.2.2:51820"
DNS = "198.51.100.53, example.test"
SOCKET = "/var/run/orvanel.socket"
# wg-quick for this many peers and more runs after everything else: it takes
# minutes per round under emulation.
DEFER_FROM = 1000


def say(text=""):
    print(text, flush=True)


def run(*argv, stdin=None):
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    function(*args, **kwargs)
    return time.perf_counter() - start


sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import generate_control_client  # noqa: E402

generate_control_client()
import grpc  # noqa: E402
import client_pb2 as pb  # noqa: E402
import client_pb2_grpc  # noqa: E402


def fmt_s(seconds):
    if seconds is None:
        return "n/a"
    if seconds >= 1:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def median(values):
    return statistics.median(values) if values else None


def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else "%.1fx" % (a / b)


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


# ---------------------------------------------------------------- the setup

class Setup:
    """One interface configuration, as a daemon request and a wg-quick file.
    Peers have random public keys, one endpoint and one IPv6 /128 each (no
    default route): a main-table route per peer on both sides."""

    def __init__(self, peers, dns, default_route=False):
        self.peers = peers
        self.dns = dns
        private = os.urandom(32)
        keys = [os.urandom(32) for _ in range(peers)]
        allowed = ["2001:db8:1::%x/128" % (i + 1) for i in range(peers)]
        if default_route:
            allowed[0] += ",0.0.0.0/0"
        self.request = pb.CreateInterfaceRequest(
            config=pb.InterfaceConfig(
                name=IFNAME, prvkey=base64.b64encode(private).decode(), address=ADDRESS, port=PORT,
                peers=[pb.Peer(public_key=key.hex(), endpoint=ENDPOINT, allowed_ips=ips.split(","))
                       for key, ips in zip(keys, allowed)]),
            dns=DNS if dns else None)
        lines = ["[Interface]", "PrivateKey = " + base64.b64encode(private).decode(), "Address = " + ADDRESS,
                 "ListenPort = %d" % PORT]
        if dns:
            lines.append("DNS = " + DNS)
        for key, ips in zip(keys, allowed):
            lines += ["", "[Peer]", "PublicKey = " + base64.b64encode(key).decode(), "Endpoint = " + ENDPOINT,
                      "AllowedIPs = " + ips.replace(",", ", ")]
        self.conf = os.path.join(WORK, IFNAME + ".conf")
        with open(self.conf, "w") as out:
            out.write("\n".join(lines) + "\n")
        os.chmod(self.conf, 0o600)


def link_exists():
    return subprocess.run(["ip", "link", "show", IFNAME], capture_output=True).returncode == 0


def route_count():
    return len(run("ip", "-6", "route", "show", "dev", IFNAME).splitlines())


def wg_quick(action, setup):
    run("wg-quick", action, setup.conf)


# --------------------------------------------------------------- the daemon

class Daemon:
    """`backend`: KESTRUNE_WIREGUARD_BACKEND for the daemon (None: unset)."""

    def __init__(self, level="info", period=3600, backend=None):
        self.log_dir = tempfile.mkdtemp(prefix="daemon-log-", dir=WORK)
        self.stdout_path = os.path.join(self.log_dir, "stdout")
        command = [DAEMON, "--log-level", level, "--log-dir", self.log_dir, "--stats-period", str(period)]
        env = dict(os.environ)
        env.pop("KESTRUNE_WIREGUARD_BACKEND", None)
        if backend is not None:
            env["KESTRUNE_WIREGUARD_BACKEND"] = backend
        with open(self.stdout_path, "wb") as out:
            self.process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env=env)
        wait_for(lambda: "started, listening on socket" in self.output() or self.process.poll() is not None,
                 "the daemon to start")
        if self.process.poll() is not None:
            raise RuntimeError("daemon did not start:\n" + self.output())
        self.channel = grpc.insecure_channel("unix://" + SOCKET)
        self.stub = client_pb2_grpc.DesktopDaemonServiceStub(self.channel)

    def output(self):
        with open(self.stdout_path, errors="replace") as out:
            return out.read()

    def create(self, setup):
        self.stub.CreateInterface(setup.request, timeout=600)

    def create_serialized(self, request_bytes):
        """A create whose request was serialized before: what is timed is
        the call, as the three commands' files are written before theirs."""
        call = self.channel.unary_unary("/client.DesktopDaemonService/CreateInterface")
        call(request_bytes, timeout=600)

    def remove(self, name=IFNAME):
        self.stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name=name), timeout=600)

    def stop(self):
        self.channel.close()
        self.process.terminate()
        self.process.wait(timeout=10)


# ------------------------------------------------- 1. create/remove latency

def wgquick_rounds(peers, dns):
    return WGQUICK_ROUNDS.get(peers, 1) if (not dns or peers <= WGQUICK_DNS_MAX_PEERS) else 0


def print_latency(result):
    say("  %4d peers, DNS %-3s: create %9s  remove %9s (%d rounds) | wg-quick up %9s  down %9s (%d rounds)"
        " | up/create %7s  down/remove %7s" % (
            result["peers"], "yes" if result["dns"] else "no", fmt_s(result["d_up"]), fmt_s(result["d_down"]),
            result["d_rounds"], fmt_s(result["q_up"]), fmt_s(result["q_down"]), result["q_rounds"],
            ratio(result["q_up"], result["d_up"]), ratio(result["q_down"], result["d_down"])))


def wgquick_only(result):
    """wg-quick rounds for a result whose daemon rounds ran earlier."""
    setup = Setup(result["peers"], result["dns"])
    q_rounds = wgquick_rounds(result["peers"], result["dns"])
    q_up, q_down = [], []
    for _ in range(q_rounds):
        q_up.append(timed(wg_quick, "up", setup))
        if route_count() < result["peers"]:
            raise RuntimeError("wg-quick up left %s without its routes" % IFNAME)
        q_down.append(timed(wg_quick, "down", setup))
    result.update(q_rounds=q_rounds, q_up=median(q_up), q_down=median(q_down))
    print_latency(result)


def latency(daemon, peers, dns, defer_wgquick):
    setup = Setup(peers, dns)
    d_rounds = DAEMON_ROUNDS.get(peers, 3)
    q_rounds = 0 if defer_wgquick else wgquick_rounds(peers, dns)
    # One unmeasured daemon round: first-use costs (page faults, the
    # resolvconf scripts' first reads) are not what is compared.
    daemon.create(setup)
    daemon.remove()
    d_up, d_down, q_up, q_down, rc_add, rc_del, rc_none, exchange = [], [], [], [], [], [], [], []
    for i in range(max(d_rounds, q_rounds)):
        if i < d_rounds:
            # The floor's inputs, measured in the same round: under a
            # loaded host they drift over minutes, and a floor measured
            # at another time would compare unlike with unlike.
            exchange.append(engine_exchange_cost())
            add, delete, none = resolvconf_round()
            rc_add.append(add)
            rc_del.append(delete)
            rc_none.append(none)
            d_up.append(timed(daemon.create, setup))
            if not link_exists() or route_count() < peers:
                raise RuntimeError("daemon create left %s without its %d routes" % (IFNAME, peers))
            d_down.append(timed(daemon.remove))
            if link_exists():
                raise RuntimeError("daemon remove left " + IFNAME)
        if i < q_rounds:
            q_up.append(timed(wg_quick, "up", setup))
            if route_count() < peers:
                raise RuntimeError("wg-quick up left %s without its %d routes" % (IFNAME, peers))
            q_down.append(timed(wg_quick, "down", setup))
    result = dict(peers=peers, dns=dns, d_rounds=d_rounds, q_rounds=q_rounds,
                  d_up=median(d_up), d_down=median(d_down), q_up=median(q_up), q_down=median(q_down),
                  exchange=median(exchange), rc_add=median(rc_add), rc_del=median(rc_del),
                  rc_none=median(rc_none))
    print_latency(result)
    return result


def kernel_work(peers):
    """The same peers and routes loaded with the fewest commands: one
    `wg setconf` (the kernel creates each peer, its curve25519 precomputation
    included) and one `ip -batch` of the routes. What the kernel itself
    spends on a create, whatever the number of exchanges."""
    setup = Setup(peers, False)
    wgconf = os.path.join(WORK, "setconf.conf")
    with open(setup.conf) as full, open(wgconf, "w") as out:
        out.write("".join(line for line in full if not line.startswith(("Address", "DNS"))))
    batch = os.path.join(WORK, "routes.batch")
    with open(batch, "w") as out:
        out.write("".join("route add 2001:db8:1::%x/128 dev %s\n" % (i + 1, IFNAME) for i in range(peers)))
    link, setconf, routes = [], [], []
    for _ in range(3):
        link.append(timed(run, "ip", "link", "add", IFNAME, "type", "wireguard"))
        run("ip", "link", "set", IFNAME, "up")
        setconf.append(timed(run, "wg", "setconf", IFNAME, wgconf))
        routes.append(timed(run, "ip", "-batch", batch))
        run("ip", "link", "delete", IFNAME)
    say("    kernel work for %d peers, fewest commands: ip link add %s, wg setconf %s, ip -batch of %d routes %s"
        % (peers, fmt_s(median(link)), fmt_s(median(setconf)), peers, fmt_s(median(routes))))


def three_commands_files(setup):
    """The same device as the daemon's create, for the fewest commands that do
    its kernel work: `wg setconf` of the key, port and peers, and one
    `ip -batch` of the address, the link going up and a route per allowed IP."""
    wgconf = os.path.join(WORK, "setconf.conf")
    with open(setup.conf) as full, open(wgconf, "w") as out:
        out.write("".join(line for line in full if not line.startswith(("Address", "DNS"))))
    batch = os.path.join(WORK, "create.batch")
    with open(batch, "w") as out:
        out.write("address add %s dev %s\n" % (ADDRESS, IFNAME))
        out.write("link set %s up\n" % IFNAME)
        out.write("".join("route add 2001:db8:1::%x/128 dev %s\n" % (i + 1, IFNAME) for i in range(setup.peers)))
    return wgconf, batch


def three_commands_create(wgconf, batch):
    run("ip", "link", "add", IFNAME, "type", "wireguard")
    run("wg", "setconf", IFNAME, wgconf)
    run("ip", "-batch", batch)


def commands_round(daemon, setup, request_bytes, files):
    """One alternating round: daemon create and remove, then the three
    commands and `ip link del`. Each create is checked for its routes."""
    d_up = timed(daemon.create_serialized, request_bytes)
    if not link_exists() or route_count() < setup.peers:
        raise RuntimeError("daemon create left %s without its %d routes" % (IFNAME, setup.peers))
    d_down = timed(daemon.remove)
    if link_exists():
        raise RuntimeError("daemon remove left " + IFNAME)
    c_up = timed(three_commands_create, *files)
    if route_count() < setup.peers:
        raise RuntimeError("the three commands left %s without its %d routes" % (IFNAME, setup.peers))
    c_down = timed(run, "ip", "link", "del", IFNAME)
    return d_up, d_down, c_up, c_down


def commands(rounds=3):
    """The daemon's create and remove next to the commands that do the same
    kernel work, in the same boot, alternating rounds, medians."""
    say()
    say("1. The daemon next to the three commands (`ip link add NAME type wireguard`, `wg setconf NAME FILE`,"
        " `ip -batch` of the address, link up and one route per allowed IP) and its remove next to"
        " `ip link del`; no DNS, one endpoint and one IPv6 /128 per peer; medians of %d alternating rounds,"
        " after one unmeasured round; files and the serialized request made before the clock starts" % rounds)
    figures = {}
    daemon = Daemon()
    try:
        for peers in PEER_COUNTS:
            setup = Setup(peers, False)
            files = three_commands_files(setup)
            request_bytes = setup.request.SerializeToString()
            commands_round(daemon, setup, request_bytes, files)
            measured = [commands_round(daemon, setup, request_bytes, files) for _ in range(rounds)]
            figures[peers] = [median([m[i] for m in measured]) for i in range(4)]
    finally:
        daemon.stop()
    say()
    say("| peers | 3 commands | daemon create | ratio | `ip link del` | daemon remove | ratio |")
    say("|---|---|---|---|---|---|---|")
    for peers in PEER_COUNTS:
        d_up, d_down, c_up, c_down = figures[peers]
        say("| %d | %.0f ms | %.0f ms | %.2f\u00d7 | %.0f ms | %.0f ms | %.2f\u00d7 |" % (
            peers, c_up * 1e3, d_up * 1e3, d_up / c_up, c_down * 1e3, d_down * 1e3, d_down / c_down))
    low, high = min(PEER_COUNTS), max(PEER_COUNTS)
    if high > low:
        d_up_low, _, c_up_low, _ = figures[low]
        d_up_high, _, c_up_high, _ = figures[high]
        per_daemon = (d_up_high - d_up_low) / (high - low)
        per_commands = (c_up_high - c_up_low) / (high - low)
        say()
        say("  cost per peer past the first (%d to %d peers): daemon %s, three commands %s, ratio %.2f"
            % (low, high, fmt_s(per_daemon), fmt_s(per_commands), per_daemon / per_commands))
    return figures


def default_route_extra(daemon):
    """What a default route in AllowedIPs adds, for 1 peer without DNS."""
    plain, routed = Setup(1, False), Setup(1, False, default_route=True)
    times = {"plain": [], "routed": []}
    daemon.create(routed)
    daemon.remove()
    for _ in range(3):
        for key, setup in (("plain", plain), ("routed", routed)):
            times[key].append(timed(daemon.create, setup))
            daemon.remove()
    q = None
    try:
        q = timed(wg_quick, "up", routed)
        wg_quick("down", routed)
    except RuntimeError as error:
        say("  wg-quick with a default route did not run here: %s" % str(error).splitlines()[0][:200])
    d_plain, d_routed = median(times["plain"]), median(times["routed"])
    say("  1 peer, no DNS, AllowedIPs + 0.0.0.0/0: daemon create %s (vs %s without: +%s, the `ip route show"
        " table` run, a device read and write, 2 rules)" % (fmt_s(d_routed), fmt_s(d_plain),
                                                           fmt_s(d_routed - d_plain)))
    say("    wg-quick up with it: %s (one round)%s" % (fmt_s(q), "" if q is None else "; ratio " + ratio(q, d_routed)))


# ------------------------------------------------------------ 2. the floor

# One peer entry of the benchmark's peers (key, endpoint, one IPv6 /128) in
# a WG_CMD_SET_DEVICE message, and how many fit its 16-bit peers attribute.
PEER_ENTRY_BYTES = 112
PEERS_PER_MESSAGE = (65535 - 4) // PEER_ENTRY_BYTES
ROUTES_PER_BATCH = 64


def create_exchanges(peers, addresses=1):
    # From the code: the link (1); flush: link index + address dump (2); per
    # address: link index + RTM_NEWADDR (2); the device message (1; the
    # family id is kept from the daemon's first WireGuard message); the peer
    # messages, as many peers to each as fit; the routes: link index (1) and
    # one datagram of route messages per batch.
    peer_messages = -(-peers // PEERS_PER_MESSAGE)
    route_batches = -(-peers // ROUTES_PER_BATCH)
    return 1 + 2 + 2 * addresses + 1 + peer_messages + 1 + route_batches


def create_sockets(addresses=1):
    # One per operation: the link, the flush, each address, the device load
    # and the routes.
    return 1 + 1 + addresses + 1 + 1


REMOVE_EXCHANGES = 3  # device read (1), link kind (1), link deletion (1), a socket each


def netlink_exchange_cost():
    out = run(NETLINK_BENCH, "--benchmark_filter=^BM_(BareExchangeFloor|EngineExchange|GetLinkIndex)$",
              "--benchmark_format=json", "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true")
    figures = {}
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("aggregate_name") == "median":
            unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench["time_unit"]]
            figures[bench["run_name"]] = bench["real_time"] * unit
    return figures


def resolvconf_round():
    """One `resolvconf -a` as the daemon runs it for DNS, one `-d` of that
    record, and one `-d` that finds no record (a removal without DNS)."""
    add = timed(run, "resolvconf", "-a", IFNAME, "-m", "0", stdin="nameserver 198.51.100.53\nsearch example.test\n")
    delete = timed(run, "resolvconf", "-d", IFNAME, "-f")
    return add, delete, timed(run, "resolvconf", "-d", IFNAME, "-f")


def resolvconf_costs():
    add, delete, _ = zip(*(resolvconf_round() for _ in range(5)))
    return median(add), median(delete)


def engine_exchange_cost():
    out = run(NETLINK_BENCH, "--benchmark_filter=^BM_EngineExchange$", "--benchmark_format=json",
              "--benchmark_min_time=0.2")
    bench = json.loads(out)["benchmarks"][0]
    return bench["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench["time_unit"]]


def strace_counts(peers, dns):
    """Netlink sockets and programs run by the daemon for one create and one
    remove, counted with strace attached to all of its threads."""
    daemon = Daemon()
    setup = Setup(peers, dns)
    counts = {}
    try:
        for step in ("create", "remove"):
            trace = os.path.join(WORK, "strace-%s-%d" % (step, peers))
            tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=socket,execve",
                                       "-o", trace, "-p", str(daemon.process.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(2)  # attaching to every thread
            daemon.create(setup) if step == "create" else daemon.remove()
            time.sleep(0.5)
            tracer.terminate()
            tracer.wait(timeout=10)
            with open(trace) as lines:
                text = lines.read()
            programs = set(re.findall(r"^(\d+) +(?:execve\(|<\.\.\. execve resumed>).*= 0$", text, re.M))
            counts[step] = (len(re.findall(r"socket\(AF_NETLINK", text)), len(programs))
    finally:
        daemon.stop()
    return counts


# -------------------------------------------------------- 3. the tick cost

def first_message_time(stub, name):
    start = time.perf_counter()
    stream = stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=name), timeout=120)
    next(stream)
    elapsed = time.perf_counter() - start
    stream.cancel()
    return elapsed


TIMESTAMP = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d(?:\.\d+)?)Z")


def seconds_of(line):
    match = TIMESTAMP.search(line)
    if not match:
        return None
    hours, minutes, secs = int(match.group(4)), int(match.group(5)), float(match.group(6))
    return hours * 3600 + minutes * 60 + secs


def ticks_from_log(text):
    """Per tick: (read, filter+encode+hand-over, whole) from the collector's
    own DEBUG lines."""
    ticks, start, found = [], None, None
    for line in text.splitlines():
        if seconds_of(line) is None:
            continue
        if "Gathering network usage statistics" in line:
            start, found = seconds_of(line), None
        elif "peers configured on WireGuard interface" in line and start is not None:
            found = seconds_of(line)
        elif "sent to the client" in line and start is not None and found is not None:
            end = seconds_of(line)
            ticks.append((found - start, end - found, end - start))
            start = None
    return ticks


def tick_cost(exchange):
    say()
    say("3. Statistics collector, one tick for 1000 peers (no peer has a handshake: the filter drops all)")
    setup = Setup(1000, False)
    zero = Setup(0, False)
    # (a) At INFO, as deployed: time to the first message of a new stream
    # (the first tick is due at once) for 1000 peers, minus the same for an
    # interface with no peer; what is left is the 1000 peers' share of a tick.
    # A tick with no peer costs one exchange (the dump; the family id is
    # kept), added back.
    daemon = Daemon()
    try:
        daemon.create(setup)
        zero.request.config.name = "wgzero"
        zero.request.config.port = PORT + 1  # its own listen port
        daemon.create(zero)
        first_message_time(daemon.stub, IFNAME)
        full, empty = [], []
        for _ in range(15):
            full.append(first_message_time(daemon.stub, IFNAME))
            empty.append(first_message_time(daemon.stub, "wgzero"))
        dump, dump_zero = [], []
        for _ in range(5):
            dump.append(timed(run, "wg", "show", IFNAME, "dump"))
            dump_zero.append(timed(run, "wg", "show", "wgzero", "dump"))
        lines = len(run("wg", "show", IFNAME, "dump").splitlines())
        daemon.remove("wgzero")
        daemon.remove()
    finally:
        daemon.stop()
    tick_a = median(full) - median(empty) + exchange
    wg_dump = median(dump)
    say("  (a) first message after stream open: 1000 peers %s, 0 peers %s; tick = difference + 1 exchange = %s"
        % (fmt_s(median(full)), fmt_s(median(empty)), fmt_s(tick_a)))
    # (b) At DEBUG: the collector's own lines bracket the read and the rest.
    # This is an upper bound: DEBUG adds ~1000 formatted "didn't change" lines.
    daemon = Daemon(level="debug", period=1)
    try:
        daemon.create(setup)
        stream = daemon.stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=IFNAME), timeout=60)
        for _ in range(8):
            next(stream)
        stream.cancel()
        daemon.remove()
        time.sleep(1.5)
    finally:
        daemon.stop()
    # The console carries the same lines as the file; the file is the
    # fallback should the console have lost any.
    text = daemon.output()
    if not ticks_from_log(text):
        text = ""
        for name in sorted(os.listdir(daemon.log_dir)):
            if name.startswith("orvanel-service.log"):
                with open(os.path.join(daemon.log_dir, name), errors="replace") as log:
                    text += log.read()
    ticks = ticks_from_log(text)[1:]  # the first tick pays first-use costs
    if ticks:
        say("  (b) from DEBUG log timestamps, %d ticks: read %s, filter+encode+hand-over %s, whole %s"
            % (len(ticks), fmt_s(median([t[0] for t in ticks])), fmt_s(median([t[1] for t in ticks])),
               fmt_s(median([t[2] for t in ticks]))))
        tick_b = median([t[2] for t in ticks])
    else:
        say("  (b) no complete tick found in the DEBUG log")
        tick_b = None
    say("  `wg show %s dump` (%d lines): %s; for the interface without peers: %s"
        % (IFNAME, lines, fmt_s(wg_dump), fmt_s(median(dump_zero))))
    # What of the read is ours: the same fold from a fake kernel, in user
    # space only. The rest of the read is the kernel producing the dump,
    # which `wg show dump` waits for as well.
    fold = run(NETLINK_BENCH, "--benchmark_filter=^BM_GetHostFold/1000$", "--benchmark_format=json",
               "--benchmark_min_time=0.5")
    fold_bench = json.loads(fold)["benchmarks"][0]
    fold_time = fold_bench["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[fold_bench["time_unit"]]
    say("  the read's user-space fold of a 1000-peer dump (netlink_bench, fake kernel): %s" % fmt_s(fold_time))
    if ticks:
        say("  so the kernel's own share of one read is about %s, against a target tick of %s"
            % (fmt_s(median([t[0] for t in ticks]) - fold_time), fmt_s(wg_dump / 10)))
    say("  tick / wg show dump: (a) %s, (b) %s   target <= 0.1: %s" % (
        "%.3f" % (tick_a / wg_dump), "n/a" if tick_b is None else "%.3f" % (tick_b / wg_dump),
        "met" if tick_a <= wg_dump / 10 else "MISSED"))
    return tick_a, wg_dump


# ------------------------------------------------------------------ 4. RSS

@contextlib.contextmanager
def bare_server(server):
    """One bare server on its own socket: yields its process and a channel
    to it; stops it and removes the socket after."""
    bare_socket = os.path.join(WORK, "bare.sock")
    bare = subprocess.Popen([server, bare_socket], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        if bare.stdout.readline().strip() != "listening":
            raise RuntimeError("%s did not start" % server)
        channel = grpc.insecure_channel("unix://" + bare_socket)
        try:
            yield bare, channel
        finally:
            channel.close()
    finally:
        bare.terminate()
        bare.wait(timeout=10)
        os.unlink(bare_socket)


def bare_baseline(server):
    """Idle RSS of a bare server, RSS after one connection and call, the
    median round trip of an UNIMPLEMENTED call to it, and its idle RSS by
    mapping."""
    with bare_server(server) as (bare, channel):
        time.sleep(2)
        idle = rss_kib(bare.pid)
        mappings = rss_by_mapping(bare.pid)
        grpc.channel_ready_future(channel).result(timeout=10)
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        times = []
        for _ in range(21):
            start = time.perf_counter()
            try:
                stub.CreateInterface(pb.CreateInterfaceRequest(), timeout=10)
            except grpc.RpcError as error:
                if error.code() != grpc.StatusCode.UNIMPLEMENTED:
                    raise
            times.append(time.perf_counter() - start)
        time.sleep(0.5)
        connected = rss_kib(bare.pid)
    return idle, connected, median(times[1:]), mappings


STREAM_COUNTS = (10, 100)


def open_streams(stub, pid):
    """RSS per open stream: for each of STREAM_COUNTS, the streams opened on
    one connection (each past its first message), over the RSS before."""
    before = rss_kib(pid)
    results = {}
    streams = []
    try:
        for count in STREAM_COUNTS:
            while len(streams) < count:
                stream = stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=IFNAME), timeout=600)
                next(stream)
                streams.append(stream)
            time.sleep(0.5)
            results[count] = (rss_kib(pid) - before) / count
    finally:
        for stream in streams:
            stream.cancel()
    return results


def bare_streams():
    """open_streams() against the bare server that holds streams open (after
    one stream opened and closed, as the daemon's measure does)."""
    with bare_server(BARE_STREAM_SERVER) as (bare, channel):
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=IFNAME), timeout=30).cancel()
        time.sleep(0.5)
        return open_streams(stub, bare.pid)


def memory():
    say()
    say("4. Resident memory (Rss of /proc/PID/smaps_rollup)")
    grpc_idle, grpc_connected, round_trip, _ = bare_baseline(BARE_SERVER)
    protocol_idle, protocol_connected, _, _ = bare_baseline(BARE_PROTOCOL_SERVER)
    library_idle, library_connected, _, library_mappings = bare_baseline(BARE_LIBRARY_SERVER)
    bare_per_stream = bare_streams()
    say("  (gRPC round trip to the bare server, UNIMPLEMENTED: %s, the floor of any call from this client)"
        % fmt_s(round_trip))

    daemon = Daemon()
    try:
        time.sleep(2)
        idle = rss_kib(daemon.process.pid)
        mappings = rss_by_mapping(daemon.process.pid)
        threads = len(os.listdir("/proc/%d/task" % daemon.process.pid))
        daemon.create(Setup(1, False))
        daemon.stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name=IFNAME), timeout=30).cancel()
        time.sleep(0.5)
        before = rss_kib(daemon.process.pid)
        per_stream = open_streams(daemon.stub, daemon.process.pid)
        daemon.remove()
    finally:
        daemon.stop()
    say("  bare gRPC server, gRPC alone:               idle %d KiB, after one connection and call %d KiB"
        % (grpc_idle, grpc_connected))
    say("  bare gRPC server, with the protocol:        idle %d KiB, after one connection and call %d KiB"
        % (protocol_idle, protocol_connected))
    say("  the same with the daemon's other libraries: idle %d KiB, after one connection and call %d KiB"
        % (library_idle, library_connected))
    say("  daemon:                                     idle %d KiB, after one connection, create and stream %d KiB"
        % (idle, before))
    say("  where the idle daemon's resident memory differs from the baseline's by 16 KiB or more"
        " (daemon / baseline, KiB; the daemon has %d threads):" % threads)
    names = set(mappings) | set(library_mappings)
    rows = sorted(names, key=lambda n: library_mappings.get(n, 0) - mappings.get(n, 0))
    for name in rows:
        ours, theirs = mappings.get(name, 0), library_mappings.get(name, 0)
        if abs(ours - theirs) >= 16:
            say("    %-40s %6d / %6d  %+6d" % (name, ours, theirs, ours - theirs))
    say("  daemon idle / bare idle with the protocol and the daemon's libraries: %.3f   target <= 1.10: %s"
        % (idle / library_idle, "met" if idle <= library_idle * 1.10 else "MISSED"))
    say("  daemon idle / bare idle with the protocol alone (no libsystemd, libmnl, fmt): %.3f" % (idle / protocol_idle))
    say("  daemon idle / bare idle of gRPC alone (no protobuf loaded): %.3f" % (idle / grpc_idle))
    for count in STREAM_COUNTS:
        say("  %3d open streams: daemon %.1f KiB per stream (target <= 20: %s), bare stream server %.1f KiB"
            % (count, per_stream[count], "met" if per_stream[count] <= 20 else "MISSED", bare_per_stream[count]))
    return idle, library_idle


# ------------------------------------------- 5. kernel and userspace backends

BACKENDS = (("kernel", "wireguard"), ("userspace", "tun"))


def link_kind():
    return json.loads(run("ip", "-details", "-json", "link", "show", IFNAME))[0]["linkinfo"]["info_kind"]


def backend_latency(backend, kind):
    """Create/remove medians per peer count (no DNS) for one forced backend,
    after one unmeasured round each."""
    figures = {}
    daemon = Daemon(backend=backend)
    try:
        for peers in PEER_COUNTS:
            setup = Setup(peers, False)
            daemon.create(setup)
            if link_kind() != kind:
                raise RuntimeError("%s backend: %s is of kind %s, not %s" % (backend, IFNAME, link_kind(), kind))
            daemon.remove()
            up, down = [], []
            for _ in range(DAEMON_ROUNDS.get(peers, 3)):
                up.append(timed(daemon.create, setup))
                if route_count() < peers:
                    raise RuntimeError("%s backend: create left %s without its routes" % (backend, IFNAME))
                down.append(timed(daemon.remove))
                if link_exists():
                    raise RuntimeError("%s backend: remove left %s" % (backend, IFNAME))
            figures[peers] = (median(up), median(down), len(up))
    finally:
        daemon.stop()
    return figures


def backend_tick(backend, peers):
    """Method (a) of section 3 for one backend: the first message of a new
    stream for `peers` peers minus the same for an interface without peers
    (the read itself: netlink dumps, or one `get=1` over the control socket),
    and one `wg show dump` of each."""
    setup, zero = Setup(peers, False), Setup(0, False)
    zero.request.config.name = "wgzero"
    zero.request.config.port = PORT + 1
    daemon = Daemon(backend=backend)
    try:
        daemon.create(setup)
        daemon.create(zero)
        first_message_time(daemon.stub, IFNAME)
        full, empty = [], []
        for _ in range(9):
            full.append(first_message_time(daemon.stub, IFNAME))
            empty.append(first_message_time(daemon.stub, "wgzero"))
        dump = [timed(run, "wg", "show", IFNAME, "dump") for _ in range(5)]
        daemon.remove("wgzero")
        daemon.remove()
    finally:
        daemon.stop()
    return median(full), median(empty), median(dump)


def backends():
    say()
    say("5. Kernel backend vs userspace backend (wireguard-go), forced with KESTRUNE_WIREGUARD_BACKEND;"
        " no DNS, AllowedIPs one IPv6 /128 per peer")
    latency_of = {backend: backend_latency(backend, kind) for backend, kind in BACKENDS}
    for peers in PEER_COUNTS:
        k_up, k_down, k_rounds = latency_of["kernel"][peers]
        u_up, u_down, u_rounds = latency_of["userspace"][peers]
        say("  %4d peers: kernel create %9s  remove %9s | userspace create %9s  remove %9s (%d rounds each)"
            " | userspace/kernel create %7s  remove %7s" % (
                peers, fmt_s(k_up), fmt_s(k_down), fmt_s(u_up), fmt_s(u_down), min(k_rounds, u_rounds),
                ratio(u_up, k_up), ratio(u_down, k_down)))
    peers = max(PEER_COUNTS)
    ticks = {}
    for backend, _ in BACKENDS:
        full, empty, dump = backend_tick(backend, peers)
        ticks[backend] = full - empty
        say("  tick, %s: first message after stream open: %d peers %s, 0 peers %s, difference %s;"
            " `wg show dump` %s" % (backend, peers, fmt_s(full), fmt_s(empty), fmt_s(full - empty), fmt_s(dump)))
    say("  tick difference userspace/kernel for %d peers: %s" % (peers, ratio(ticks["userspace"], ticks["kernel"])))


# ------------------------------------------------------------------- main

def rpc_round_trip(daemon):
    """A create without config: answered INVALID_ARGUMENT before any host
    operation, so it costs the client, gRPC and the socket only."""
    times = []
    for _ in range(21):
        start = time.perf_counter()
        try:
            daemon.stub.CreateInterface(pb.CreateInterfaceRequest(), timeout=30)
        except grpc.RpcError as error:
            if error.code() != grpc.StatusCode.INVALID_ARGUMENT:
                raise
        times.append(time.perf_counter() - start)
    return median(times[1:])


def print_floors(results, rpc):
    say()
    say("Floor: exchanges x engine exchange (+ one resolvconf run with DNS), both measured in the same rounds;"
        " gRPC round trip %s not included" % fmt_s(rpc))
    for r in results:
        exchange, rc_add = r["exchange"], r["rc_add"]
        floor = create_exchanges(r["peers"]) * exchange + (rc_add if r["dns"] else 0)
        # Without DNS the removal's resolvconf finds no record.
        remove_floor = REMOVE_EXCHANGES * exchange + (r["rc_del"] if r["dns"] else r["rc_none"])
        line = "  %4d peers, DNS %-3s: create floor %9s (%4d exchanges), create / floor %5s;" \
               " remove floor %9s, remove / floor %5s" % (
                   r["peers"], "yes" if r["dns"] else "no", fmt_s(floor), create_exchanges(r["peers"]),
                   ratio(r["d_up"], floor), fmt_s(remove_floor), ratio(r["d_down"], remove_floor))
        if r["dns"]:
            line += "   target create/floor <= 1.2: %s" % ("met" if r["d_up"] <= 1.2 * floor else "MISSED")
        say(line)

    say()
    say("Targets without DNS (wg-quick up / create)")
    for r in results:
        if r["dns"] or r["q_up"] is None:
            continue
        want = {1: 30, 1000: 300}.get(r["peers"])
        verdict = "" if want is None else "   target >= %dx: %s" % (
            want, "met" if r["q_up"] >= want * r["d_up"] else "MISSED")
        say("  %4d peers: %s%s" % (r["peers"], ratio(r["q_up"], r["d_up"]), verdict))


def main():
    sections = ARGS.sections
    say("Daemon benchmark: kernel %s, %d CPUs; figures are medians of the rounds shown" % (
        os.uname().release, os.cpu_count()))
    if "commands" in sections:
        commands()

    exchange = None
    if {"floor", "latency", "tick"} & set(sections):
        say()
        say("2. Floor inputs")
        nl = netlink_exchange_cost()
        exchange = nl["BM_EngineExchange"]
        say("  netlink_bench: bare exchange floor %s, engine exchange %s, get_link_index %s" % (
            fmt_s(nl.get("BM_BareExchangeFloor")), fmt_s(exchange), fmt_s(nl.get("BM_GetLinkIndex"))))
        rc_add, rc_del = resolvconf_costs()
        say("  resolvconf -a (one record): %s, resolvconf -d: %s" % (fmt_s(rc_add), fmt_s(rc_del)))
    if "floor" in sections:
        # One peer only: the tracer stops the daemon at every system call.
        for peers in (1,):
            counts = strace_counts(peers, True)
            say("  strace, %d peers with DNS: create opens %d netlink sockets (from the code: %d) and runs %d"
                " programs; remove %d sockets (from the code: %d), %d programs" % (
                    peers, counts["create"][0], create_sockets(), counts["create"][1], counts["remove"][0],
                    REMOVE_EXCHANGES, counts["remove"][1]))

    results, rpc = [], None
    if "latency" in sections:
        say()
        say("1. CreateInterface / RemoveInterface vs wg-quick up / down (AllowedIPs: one IPv6 /128 per peer,"
            " one endpoint each)")
        daemon = Daemon()
        try:
            rpc = rpc_round_trip(daemon)
            say("  gRPC round trip (create without config, INVALID_ARGUMENT): %s" % fmt_s(rpc))
            for peers in PEER_COUNTS:
                for dns in (False, True):
                    results.append(latency(daemon, peers, dns, defer_wgquick=peers >= DEFER_FROM))
                kernel_work(peers)
            default_route_extra(daemon)
        finally:
            daemon.stop()
        print_floors(results, rpc)

    if "kernel" in sections and "latency" not in sections:
        say()
        for peers in PEER_COUNTS:
            kernel_work(peers)
    if "tick" in sections:
        tick_cost(exchange)
    if "memory" in sections:
        memory()
    if "backends" in sections:
        backends()
    deferred = [r for r in results if r["peers"] >= DEFER_FROM and wgquick_rounds(r["peers"], r["dns"])]
    if deferred:
        say()
        say("1 (continued). wg-quick for %s peers, last because it takes longest" % DEFER_FROM)
        for r in deferred:
            wgquick_only(r)
        print_floors(results, rpc)
    say()
    say("daemon benchmark done")


if __name__ == "__main__":
    main()
