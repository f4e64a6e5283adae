#!/usr/bin/python3
"""What the service's unit must hold: the daemon with many interfaces and
1,000 idle connections, with its children (wireguard-go, which stays in the
unit's control group). Runs in private namespaces, as the black-box tests
run the daemon. Prints figures only; asserts nothing on time.

    limits_bench.py <kestrune-service> <proto dir> kernel|userspace <interfaces> [connections]

`kernel` needs a kernel with WireGuard (the VM bed, limits-bench.sh);
`userspace` needs wireguard-go and /dev/net/tun (this host, as root). For
each stage it prints the daemon's RSS, threads and descriptors, and its
children's count, tasks (threads), RSS and PSS (the RSS counts the pages
the children share once per child; the PSS splits them, as the control
group's memory charge counts them once), then the time of one create and
one remove while the load is on."""

import os
import resource
import socket
import statistics
import subprocess
import sys
import time

DAEMON, PROTO_DIR, BACKEND = sys.argv[1], sys.argv[2], sys.argv[3]
INTERFACES = int(sys.argv[4])
CONNECTIONS = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
os.environ["KESTRUNE_SERVICE"] = os.path.abspath(DAEMON)
os.environ["KESTRUNE_PROTO_DIR"] = os.path.abspath(PROTO_DIR)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
SYSTEM_PATH = ["/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def say(text=""):
    print(text, flush=True)


def status_of(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as lines:
        for line in lines:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as lines:
        for line in lines:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def figures(pid):
    daemon = status_of(pid)
    children = children_of(pid)
    tasks = rss = pss = 0
    for child in children:
        fields = status_of(child)
        tasks += int(fields["Threads"])
        rss += int(fields["VmRSS"].split()[0])
        pss += pss_kib(child)
    return {"rss": int(daemon["VmRSS"].split()[0]), "pss": pss_kib(pid), "threads": int(daemon["Threads"]),
            "fds": len(os.listdir("/proc/%d/fd" % pid)), "children": len(children), "child_tasks": tasks,
            "child_rss": rss, "child_pss": pss}


def show(label, f):
    per_child = ""
    if f["children"]:
        per_child = "  per child: %.1f tasks, RSS %d KiB, PSS %d KiB" % (
            f["child_tasks"] / f["children"], f["child_rss"] / f["children"], f["child_pss"] / f["children"])
    say("  %-34s daemon RSS %6d KiB PSS %6d KiB threads %3d descriptors %5d | children %3d tasks %5d"
        " RSS %7d KiB PSS %7d KiB | all tasks %5d, all PSS %7d KiB%s" % (
            label, f["rss"], f["pss"], f["threads"], f["fds"], f["children"], f["child_tasks"], f["child_rss"],
            f["child_pss"], f["threads"] + f["child_tasks"], f["pss"] + f["child_pss"], per_child))


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def main():
    harness.enter_private_namespaces()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sandbox = harness.Sandbox()
    sandbox.fake_commands(("resolvconf",))
    daemon = harness.Daemon(sandbox, path_dirs=[sandbox.bin] + SYSTEM_PATH, log_level="info",
                            env_overrides={"KESTRUNE_WIREGUARD_BACKEND": BACKEND})
    import grpc
    import client_pb2 as pb
    import client_pb2_grpc

    channel = grpc.insecure_channel(harness.TARGET)
    stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
    private_key = subprocess.run(["wg", "genkey"], check=True, capture_output=True, text=True).stdout.strip()

    def create(index):
        peer = pb.Peer(public_key=os.urandom(32).hex(), endpoint="192.0.2.2:51820",
                       allowed_ips=["2001:db8:%x::1/128" % (index + 1)])
        config = pb.InterfaceConfig(name="wgl%d" % index, prvkey=private_key,
                                    address="198.51.100.%d/32" % (index % 250 + 1), port=40000 + index, peers=[peer])
        started = time.monotonic()
        stub.CreateInterface(pb.CreateInterfaceRequest(config=config), timeout=120)
        return time.monotonic() - started

    def remove(index):
        started = time.monotonic()
        stub.RemoveInterface(pb.RemoveInterfaceRequest(interface_name="wgl%d" % index), timeout=120)
        return time.monotonic() - started

    held = []
    created = []
    pid = daemon.process.pid
    try:
        say("Limits benchmark: %s backend, %d interfaces, %d idle connections; kernel %s, %d CPUs" % (
            BACKEND, INTERFACES, CONNECTIONS, os.uname().release, os.cpu_count()))
        time.sleep(0.5)
        show("idle", figures(pid))
        first = create(0)
        created.append(0)
        show("1 interface", figures(pid))
        times = [first]
        for index in range(1, INTERFACES):
            times.append(create(index))
            created.append(index)
        time.sleep(1)
        loaded = figures(pid)
        show("%d interfaces" % INTERFACES, loaded)
        say("  creates: first %s, median %s, last %s" % (ms(first), ms(statistics.median(times)), ms(times[-1])))

        for _ in range(CONNECTIONS):
            connection = socket.socket(socket.AF_UNIX)
            connection.connect(harness.SOCKET_PATH)
            connection.sendall(PREFACE)
            held.append(connection)
        deadline = time.monotonic() + 30
        while figures(pid)["fds"] < loaded["fds"] + CONNECTIONS and time.monotonic() < deadline:
            time.sleep(0.1)
        show("+ %d idle connections" % CONNECTIONS, figures(pid))
        extra = INTERFACES
        up = create(extra)
        created.append(extra)
        show("+ one more interface", figures(pid))
        down = remove(extra)
        created.remove(extra)
        say("  with %d interfaces and %d idle connections: one create %s, one remove %s" % (
            INTERFACES, CONNECTIONS, ms(up), ms(down)))
    finally:
        for connection in held:
            connection.close()
        for index in created:
            try:
                remove(index)
            except grpc.RpcError as error:
                say("  remove wgl%d failed: %s" % (index, error))
        channel.close()
        daemon.stop()
        sandbox.close()
    say("limits benchmark done")


if __name__ == "__main__":
    main()
