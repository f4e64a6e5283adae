"""Runs kestrune-service as a black box and talks to its control socket.

Every test program re-executes itself in private mount and network
namespaces: /run (and with it /var/run) is a fresh tmpfs, the user and group
databases are bind-mounted copies made with groupadd/useradd --prefix, so
the real socket path is used without touching the host's files, links or
users.
"""

import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import h2.config
import h2.connection
import h2.events
import h2.settings

SOCKET_PATH = "/var/run/orvanel.socket"
TARGET = "unix://" + SOCKET_PATH
DAEMON = os.environ.get("KESTRUNE_SERVICE", "")
PROTO_DIR = os.environ.get("KESTRUNE_PROTO_DIR", "")
ETC_FILES = ("passwd", "group", "shadow", "gshadow")
MEMBER = "kmember"
OUTSIDER = "koutsider"


def eventually(condition, timeout=20.0):
    """Whether `condition()` holds within `timeout` seconds, asked every 50 ms."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def process_gone(pid):
    """Whether process `pid` has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wireguard_go_of(name):
    """The pid of the live wireguard-go serving `name` in this test's network
    namespace, whoever its parent is: one of the same name elsewhere on the
    host (another program's, another test run's) is never taken for it."""
    own_namespace = os.readlink("/proc/self/ns/net")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                argv = cmdline.read().split(b"\0")
            if os.readlink("/proc/%s/ns/net" % entry) != own_namespace:
                continue
        except OSError:
            continue
        if argv[:1] and argv[0].endswith(b"wireguard-go") and name.encode() in argv and not process_gone(int(entry)):
            return int(entry)
    return None


_readable_copies = {}


def readable_by_others(program):
    """A copy of `program` that another user can run, whatever the checkout's
    folders allow (a clone in root's 0700 home, for one), and the environment
    that goes with it: a sanitizer's suppressions file named in its options is
    copied beside it, since the sanitizer's runtime reads it as that user.
    Returns (path, environment overrides); made once per program."""
    if program in _readable_copies:
        return _readable_copies[program]
    folder = tempfile.mkdtemp(prefix="kestrune-readable-")
    atexit.register(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy2(program, copy)
    os.chmod(copy, 0o755)
    overrides = {}
    for variable in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        options = os.environ.get(variable)
        if not options:
            continue
        parts = []
        for part in options.split(":"):
            key, _, value = part.partition("=")
            if key == "suppressions" and value:
                readable = os.path.join(folder, variable.lower() + ".supp")
                shutil.copyfile(value, readable)
                os.chmod(readable, 0o644)
                part = "suppressions=" + readable
            parts.append(part)
        overrides[variable] = ":".join(parts)
    _readable_copies[program] = (copy, overrides)
    return copy, overrides


def enter_private_namespaces():
    """Re-executes the calling program inside its own namespaces (once)."""
    if os.geteuid() != 0:
        print("black-box tests need root", file=sys.stderr)
        sys.exit(77)
    if os.environ.get("KESTRUNE_BLACKBOX_INSIDE") == "1":
        return
    env = dict(os.environ, KESTRUNE_BLACKBOX_INSIDE="1")
    command = ["unshare", "--mount", "--net", "--propagation", "private", sys.executable] + sys.argv
    sys.exit(subprocess.run(command, env=env).returncode)


class Sandbox:
    """The private /run, user databases and helper commands of one program."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kestrune-blackbox-")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        etc = os.path.join(self.root, "etc")
        os.makedirs(etc)
        for name in ETC_FILES:
            shutil.copy2("/etc/" + name, os.path.join(etc, name))
        # A host where the daemon was installed or run has its own "kestrune"
        # group: the sandbox gets a fresh one, whose only member is ours.
        with open(os.path.join(etc, "group")) as group:
            if any(line.startswith("kestrune:") for line in group):
                subprocess.run(["groupdel", "--prefix", self.root, "kestrune"], check=True)
        subprocess.run(["groupadd", "--prefix", self.root, "kestrune"], check=True)
        subprocess.run(["useradd", "--prefix", self.root, "-M", "-N", "-g", "nogroup", "-G", "kestrune", MEMBER],
                       check=True)
        subprocess.run(["useradd", "--prefix", self.root, "-M", "-N", "-g", "nogroup", OUTSIDER], check=True)
        for name in ETC_FILES:
            subprocess.run(["mount", "--bind", os.path.join(etc, name), "/etc/" + name], check=True)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.calls = os.path.join(self.root, "calls.log")
        self.modules = os.path.join(self.root, "py")
        os.makedirs(self.modules)
        # grpc_tools bundles protoc 3.5, which predates proto3 "optional":
        # Debian's protoc with the gRPC Python plug-in generates the client.
        subprocess.run(["protoc", "-I", PROTO_DIR, "--python_out=" + self.modules,
                        "--grpc_python_out=" + self.modules,
                        "--plugin=protoc-gen-grpc_python=" + shutil.which("grpc_python_plugin"),
                        os.path.join(PROTO_DIR, "client.proto")], check=True)
        sys.path.insert(0, self.modules)

    def fake_commands(self, names=("resolvconf", "ip")):
        """Stand-ins that record each invocation instead of touching anything."""
        for name in names:
            path = os.path.join(self.bin, name)
            with open(path, "w") as script:
                script.write("#!/bin/sh\necho \"%s $*\" >> %s\ncat > /dev/null\nexit 0\n" % (name, self.calls))
            os.chmod(path, 0o755)

    def recorded_calls(self):
        try:
            with open(self.calls) as calls:
                return calls.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def module_fixtures(program_globals, daemon=None):
    """setUpModule and tearDownModule for a test program whose tests share
    one Sandbox with fake `ip` and `resolvconf`, kept as the program's global
    `sandbox`, and, when `daemon` holds Daemon's keyword arguments (possibly
    none: {}), one Daemon started with them, kept as its global `daemon`:

        setUpModule, tearDownModule = harness.module_fixtures(globals(), daemon={})
    """

    def set_up():
        program_globals["sandbox"] = Sandbox()
        try:
            program_globals["sandbox"].fake_commands()
            if daemon is not None:
                program_globals["daemon"] = Daemon(program_globals["sandbox"], **daemon)
        except BaseException:
            # unittest skips tearDownModule when setUpModule fails.
            program_globals["sandbox"].close()
            raise

    def tear_down():
        if daemon is not None:
            program_globals["daemon"].stop()
        program_globals["sandbox"].close()

    return set_up, tear_down


CRASH_SIGNALS = {signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE}


class Daemon:
    """One kestrune-service process with its own log directory."""

    def __init__(self, sandbox, path_dirs=None, args=(), wait=True, env_overrides=None, stdout_is_journal=False,
                 wrapper=(), log_level="trace", pass_fds=()):
        """env_overrides: variables to set (None as a value unsets one);
        stdout_is_journal: JOURNAL_STREAM names the daemon's standard output,
        as systemd sets it for a unit whose output goes to the journal;
        wrapper: a command that runs the daemon (e.g. setpriv); log_level:
        None leaves the option out; pass_fds: descriptors the daemon (or its
        wrapper) inherits."""
        self.log_dir = tempfile.mkdtemp(prefix="log-", dir=sandbox.root)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("ORVANEL_") and k not in ("JOURNAL_STREAM", "KESTRUNE_LOG")}
        env["PATH"] = ":".join(path_dirs if path_dirs is not None else [sandbox.bin])
        env["NO_COLOR"] = "1"
        for name, value in (env_overrides or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.stdout_path = os.path.join(self.log_dir, "stdout")
        self.stderr_path = os.path.join(self.log_dir, "stderr")
        level = ["--log-level", log_level] if log_level is not None else []
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            if stdout_is_journal:
                info = os.fstat(out.fileno())
                env["JOURNAL_STREAM"] = "%d:%d" % (info.st_dev, info.st_ino)
            self.process = subprocess.Popen(list(wrapper) + [DAEMON] + level + ["--log-dir", self.log_dir] + list(args),
                                            stdout=out, stderr=err, env=env, pass_fds=pass_fds)
        if wait:
            try:
                self.wait_until_serving()
            except AssertionError:
                self.process.kill()  # a daemon that did not come up is not left behind
                self.process.wait()
                raise

    def wait_until_serving(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("daemon exited with %s: %s" % (self.process.returncode, self.stderr()))
            if "started, listening on socket" in self.stdout():
                try:
                    with socket.socket(socket.AF_UNIX) as probe:
                        probe.connect(SOCKET_PATH)
                    return
                except OSError:
                    pass
            time.sleep(0.02)
        raise AssertionError("daemon did not start serving: " + self.stdout())

    def stdout(self):
        with open(self.stdout_path, errors="replace") as out:
            return out.read()

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as err:
                return err.read()
        except FileNotFoundError:  # a test removed the log directory
            return ""

    def log_records(self):
        """The JSON lines of the daily log file (the writer may lag a little)."""
        records = []
        for name in sorted(os.listdir(self.log_dir)):
            if name.startswith("orvanel-service.log"):
                with open(os.path.join(self.log_dir, name)) as log:
                    records += [json.loads(line) for line in log if line.strip()]
        return records

    def service_records(self, name=None):
        """The daemon's own file records ("kestrune_client::service") as
        (level, message, span fields or None), optionally only those that
        name the interface `name` in their message or span."""
        selected = []
        for record in self.log_records():
            if record.get("target") != "kestrune_client::service":
                continue
            message = record["fields"]["message"]
            span = record.get("span")
            if name is not None and name not in message and (span or {}).get("interface_name") != name:
                continue
            selected.append((record["level"], message, span))
        return selected

    def wait_for_record(self, message_start, timeout=5.0):
        """Waits until a file record's message begins with `message_start`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(r["fields"]["message"].startswith(message_start) for r in self.log_records()):
                return
            time.sleep(0.02)
        raise AssertionError("no file record begins with %r" % message_start)

    def wait_for_output(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stdout():
                return
            time.sleep(0.02)
        raise AssertionError("%r never appeared in:\n%s" % (text, self.stdout()))

    def stop(self):
        """Stops the daemon; fails when it crashed (a sanitizer report aborts
        it) or ended with a sanitizer report, which its stderr then shows."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        crashed = -self.process.returncode in CRASH_SIGNALS
        if crashed or "Sanitizer" in self.stderr():
            raise AssertionError("the daemon ended with status %d:\n%s" % (self.process.returncode, self.stderr()[-8000:]))


def grpc_frame(payload, compressed=False, announced=None):
    length = len(payload) if announced is None else announced
    return bytes([1 if compressed else 0]) + length.to_bytes(4, "big") + payload


class RawResponse:
    def __init__(self):
        self.headers = {}
        self.trailers = {}
        self.data = b""
        self.reset = None

    @property
    def status(self):
        value = self.trailers.get("grpc-status", self.headers.get("grpc-status"))
        return None if value is None else int(value)

    @property
    def message(self):
        return self.trailers.get("grpc-message", self.headers.get("grpc-message"))


def raw_call(path, body=b"", extra_headers=(), end_stream=True, timeout=10.0, path_override=None):
    """One HTTP/2 request sent frame by frame, for what grpcio won't send."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(timeout)
    sock.connect(SOCKET_PATH)
    try:
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 30})
        conn.increment_flow_control_window(1 << 30)
        stream = conn.get_next_available_stream_id()
        headers = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "localhost"),
                   ("content-type", "application/grpc"), ("te", "trailers")] + list(extra_headers)
        conn.send_headers(stream, headers, end_stream=(end_stream and not body))
        sock.sendall(conn.data_to_send())
        pending = body
        response = RawResponse()
        done = False
        while not done:
            if pending:
                window = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
                if window > 0:
                    chunk, pending = pending[:window], pending[window:]
                    conn.send_data(stream, chunk, end_stream=(end_stream and not pending))
                    sock.sendall(conn.data_to_send())
            received = sock.recv(65536)
            if not received:
                break
            for event in conn.receive_data(received):
                if isinstance(event, h2.events.ResponseReceived):
                    response.headers = dict(event.headers)
                    if event.stream_ended:
                        done = True
                elif isinstance(event, h2.events.DataReceived):
                    response.data += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, stream)
                elif isinstance(event, h2.events.TrailersReceived):
                    response.trailers = dict(event.headers)
                elif isinstance(event, h2.events.StreamEnded):
                    done = True
                elif isinstance(event, h2.events.StreamReset):
                    response.reset = event.error_code
                    done = True
                elif isinstance(event, h2.events.ConnectionTerminated):
                    done = True
            sock.sendall(conn.data_to_send())
        return response
    finally:
        sock.close()


# Runs the daemon without CAP_NET_ADMIN: the kernel refuses every change of
# links, addresses, routes and WireGuard devices, whether or not the host has
# WireGuard, so the failing path of a call is the same on every host.
WITHOUT_NET_ADMIN = (shutil.which("setpriv") or "/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin")


def link_names():
    """The links of the test's network namespace, as the kernel reports them."""
    out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    return sorted(line.split(":")[1].strip() for line in out.splitlines())


def main():
    enter_private_namespaces()
    if not DAEMON or not PROTO_DIR:
        print("KESTRUNE_SERVICE and KESTRUNE_PROTO_DIR must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
