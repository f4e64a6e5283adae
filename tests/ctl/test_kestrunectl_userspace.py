"""kestrunectl against the real daemon on this host, whose kernel has no
WireGuard: the daemon serves its tunnels through wireguard-go. Everything
runs in private mount and network namespaces (tests/blackbox/harness.py);
only documentation addresses are used.

Covered: `show` of a fresh tunnel lists every peer before any handshake;
`show` of an unknown name fails with 1; `list` after two creates; `up NAME`
from the search path as a member of the group "kestrune", and its refusal
of a live tunnel unless --replace; `down FILE`; the exit statuses of usage
errors; `show | head` ends when head does; a daemon that does not answer;
and the operator service's replies hold no key material on the wire.
Also: a failed full-tunnel `up` (the resolver fails) leaves nothing behind,
also under --replace; Ctrl-C and SIGTERM end a wait for a silent daemon;
`down` of an unknown name; files that are not regular; showconf's round
trip; the dump layout, the peer table and typed JSON objects.
"""

import json
import os
import signal
import time
import base64
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402

CTL = os.environ.get("KESTRUNECTL", "")
GET_TUNNEL = "/kestrune.operators.v1.OperatorService/GetTunnel"
LIST_TUNNELS = "/kestrune.operators.v1.OperatorService/ListTunnels"

sandbox = None
daemon = None


def run(*args, check=True, input_text=None):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, input=input_text).stdout


def keypair():
    private = run("wg", "genkey").strip()
    return private, run("wg", "pubkey", input_text=private + "\n").strip()


def ctl(*args, user=None, env=None, timeout=60):
    """Runs kestrunectl (as `user` when given) and returns the finished process."""
    program, wrapper = CTL, []
    environment = dict(os.environ, NO_COLOR="1")
    if user is not None:
        wrapper = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--init-groups"]
        program, overrides = harness.readable_by_others(CTL)
        environment.update(overrides)
    environment.update(env or {})
    return subprocess.run(wrapper + [program] + list(args), capture_output=True, text=True, env=environment,
                          timeout=timeout)


# The resolver stand-in refuses to add servers while this file exists
# (removing them still works, so that the undo can finish).
def failing_resolver_flag():
    return os.path.join(sandbox.root, "resolvconf-fails")


def write_resolvconf():
    path = os.path.join(sandbox.bin, "resolvconf")
    with open(path, "w") as script:
        script.write("#!/bin/sh\necho \"resolvconf $*\" >> %s\ncat > /dev/null\n"
                     "if [ \"$1\" = -a ] && [ -e %s ]; then echo 'resolvconf: cannot write' >&2; exit 1; fi\nexit 0\n"
                     % (sandbox.calls, failing_resolver_flag()))
    os.chmod(path, 0o755)


def steering_state():
    """Rules and every table's routes, without the lines of the main table's
    own routes (which the tests do not touch)."""
    return run("ip", "-4", "rule") + run("ip", "-6", "rule") + run("ip", "route", "show", "table", "all")


def setUpModule():
    global sandbox, daemon
    if not shutil.which("wireguard-go") or not os.path.exists("/dev/net/tun"):
        raise unittest.SkipTest("wireguard-go or /dev/net/tun missing")
    sandbox = harness.Sandbox()
    try:
        sandbox.fake_commands(("resolvconf",))
        write_resolvconf()
        # A period far longer than any test: `show | head` must end by
        # noticing head's exit, not at the next update.
        daemon = harness.Daemon(sandbox, path_dirs=[sandbox.bin, "/usr/sbin", "/usr/bin", "/sbin", "/bin"],
                                args=["--stats-period", "3600"], env_overrides={"KESTRUNE_WIREGUARD_BACKEND": None})
    except BaseException:
        sandbox.close()
        raise


def tearDownModule():
    for name in harness.link_names():
        if name.startswith("kct"):
            ctl("down", name)
    daemon.stop()
    sandbox.close()


class Tunnels(unittest.TestCase):
    def setUp(self):
        # Readable by the group member: a folder of its own, not the sandbox's.
        self.folder = tempfile.mkdtemp(prefix="kestrunectl-")
        os.chmod(self.folder, 0o755)
        self.private_key, self.public_key = keypair()
        self.peers = [keypair() for _ in range(2)]
        self.preshared_key = run("wg", "genpsk").strip()

    def tearDown(self):
        for name in harness.link_names():
            if name.startswith("kct"):
                ctl("down", name)
        shutil.rmtree(self.folder, ignore_errors=True)

    def write_config(self, path, allowed_first="192.0.2.10/32", owner=None, mode=0o644, dns=None):
        text = ("[Interface]\nPrivateKey = %s\nAddress = 192.0.2.1/24\nListenPort = 0\nMTU = 1420\nTable = auto\n%s"
                "\n[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = %s\nEndpoint = 198.51.100.7:51820\n"
                "\n[Peer]\nPublicKey = %s\nAllowedIPs = 192.0.2.11/32, 2001:db8::11/128\nPersistentKeepalive = 25\n"
                % (self.private_key, "DNS = %s\n" % dns if dns else "", self.peers[0][1], self.preshared_key,
                   allowed_first, self.peers[1][1]))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        if owner is not None:
            shutil.chown(path, user=owner)
        return path

    def up(self, *args, **kwargs):
        done = ctl("up", *args, **kwargs)
        self.assertEqual(done.returncode, 0, done.stderr + daemon.stdout()[-3000:])
        return done

    def test_fresh_tunnel_shows_every_peer_before_any_handshake(self):
        self.up(self.write_config(os.path.join(self.folder, "kct0.conf")))
        text = ctl("show", "kct0", "--once")
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("interface: kct0\n  public key: %s\n  private key: (hidden)\n" % self.public_key, text.stdout)
        for _, public in self.peers:
            self.assertIn("peer: " + public, text.stdout)
        self.assertIn("  preshared key: (hidden)\n  endpoint: 198.51.100.7:51820\n", text.stdout)
        self.assertNotIn("latest handshake", text.stdout)

        shown = json.loads(ctl("show", "kct0", "--once", "--json").stdout)
        self.assertEqual(shown["interface"], "kct0")
        self.assertEqual(shown["backend"], "userspace")
        self.assertEqual(shown["public_key"], self.public_key)
        by_key = {peer["public_key"]: peer for peer in shown["peers"]}
        # The same peers as wg(8) reads them from the device itself.
        self.assertEqual(sorted(by_key), sorted(run("wg", "show", "kct0", "peers").split()))
        first, second = by_key[self.peers[0][1]], by_key[self.peers[1][1]]
        self.assertTrue(first["has_preshared_key"])
        self.assertFalse(second["has_preshared_key"])
        self.assertEqual(second["allowed_ips"], ["192.0.2.11/32", "2001:db8::11/128"])
        self.assertEqual(second["persistent_keepalive"], 25)
        self.assertNotIn("latest_handshake", first)

    def test_unknown_name_fails_with_status_1(self):
        for args in (["show", "kctnosuch"], ["show", "kctnosuch", "--json"]):
            done = ctl(*args)
            self.assertEqual(done.returncode, 1, done)
            self.assertEqual(done.stdout, "")
            self.assertIn("kestrune-service has no tunnel kctnosuch", done.stderr)

    def test_list_after_two_creates(self):
        self.up(self.write_config(os.path.join(self.folder, "kct1.conf"), allowed_first="0.0.0.0/0"))
        self.up(self.write_config(os.path.join(self.folder, "kct2.conf")))
        listed = json.loads(ctl("list", "--json").stdout)["tunnels"]
        by_name = {tunnel["name"]: tunnel for tunnel in listed}
        self.assertEqual(sorted(name for name in by_name if name.startswith("kct")), ["kct1", "kct2"])
        self.assertEqual(by_name["kct1"]["backend"], "userspace")
        self.assertTrue(by_name["kct1"]["routes_all_ipv4"])
        self.assertFalse(by_name["kct2"]["routes_all_ipv4"])
        self.assertFalse(by_name["kct1"]["routes_all_ipv6"])
        # From the daemon's tunnel records: since when, and whether it set DNS.
        self.assertIsInstance(by_name["kct1"]["created_at"], int)
        self.assertLessEqual(abs(by_name["kct1"]["created_at"] - time.time()), 600)
        self.assertIn(by_name["kct1"]["dns_set"], (True, False))
        self.assertEqual(ctl("list", "--short").stdout.split(), sorted(by_name))
        table = ctl("list").stdout.splitlines()
        self.assertTrue(table[0].startswith("INTERFACE"), table)
        self.assertTrue(any(line.startswith("kct1 ") and " ipv4 " in line for line in table), table)
        # show without a name is list.
        self.assertEqual(ctl("show", "--json").stdout, ctl("list", "--json").stdout)

    def test_up_by_name_from_the_search_path_as_group_member(self):
        home = os.path.join(self.folder, "config")
        env = {"XDG_CONFIG_HOME": home}
        self.write_config(os.path.join(home, "kestrune", "kct3.conf"), owner=harness.MEMBER, mode=0o600)
        for folder in (home, os.path.join(home, "kestrune")):
            os.chmod(folder, 0o755)
        self.up("kct3", user=harness.MEMBER, env=env)
        self.assertIn("kct3", harness.link_names())

        # Up again: refused, the tunnel untouched; with --replace it is made anew.
        again = ctl("up", "kct3", user=harness.MEMBER, env=env)
        self.assertEqual(again.returncode, 1)
        self.assertIn("kct3 is up already", again.stderr)
        self.up("kct3", "--replace", user=harness.MEMBER, env=env)
        self.assertIn("kct3", harness.link_names())

        # The reasons a file cannot be read.
        missing = ctl("up", "kct9", user=harness.MEMBER, env=env)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no configuration file for kct9: none of %s/kestrune/kct9.conf, /etc/kestrune/kct9.conf "
                      "exists" % home, missing.stderr)
        private = self.write_config(os.path.join(self.folder, "kct4.conf"), mode=0o600)
        denied = ctl("up", private, user=harness.MEMBER, env=env)
        self.assertEqual(denied.returncode, 1)
        self.assertEqual(denied.stderr, "kestrunectl: %s: cannot be read: permission denied\n" % private)
        self.assertNotIn("kct4", harness.link_names())

    def test_down_takes_a_file(self):
        config = self.write_config(os.path.join(self.folder, "kct5.conf"))
        self.up(config)
        self.assertIn("kct5", harness.link_names())
        done = ctl("down", config)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("kct5", harness.link_names())
        self.assertEqual(ctl("show", "kct5").returncode, 1)

    def test_show_piped_into_head_ends_with_head(self):
        self.up(self.write_config(os.path.join(self.folder, "kct6.conf")))
        # The daemon's next update is an hour away: only noticing that head
        # has gone ends kestrunectl. The timeout guards against a hang.
        done = subprocess.run(["bash", "-c", '"$0" show kct6 | head -3; echo "${PIPESTATUS[0]}"', CTL],
                              capture_output=True, text=True, timeout=60, env=dict(os.environ, NO_COLOR="1"))
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:3], ["interface: kct6", "  public key: " + self.public_key,
                                     "  private key: (hidden)"])
        self.assertEqual(lines[3], "0", done.stderr)

    def test_failed_full_tunnel_up_is_rolled_back(self):
        before = steering_state()
        config = self.write_config(os.path.join(self.folder, "kct8.conf"), allowed_first="0.0.0.0/0",
                                   dns="192.0.2.53")
        open(failing_resolver_flag(), "w").close()
        try:
            failed = ctl("up", config)
        finally:
            os.remove(failing_resolver_flag())
        self.assertEqual(failed.returncode, 1, failed.stderr)
        self.assertIn("Failed to configure DNS for WireGuard interface kct8", failed.stderr)
        self.assertIn("kestrunectl: rolled back: kct8 was removed again\n", failed.stderr)
        self.assertNotIn("kct8", harness.link_names())
        self.assertEqual(steering_state(), before)
        self.assertEqual(ctl("show", "kct8").returncode, 1)
        # Nothing is left that would make a retry say "up already".
        self.up(config)

        # A replace that fails has taken the working tunnel down already: it says so.
        open(failing_resolver_flag(), "w").close()
        try:
            replaced = ctl("up", config, "--replace")
        finally:
            os.remove(failing_resolver_flag())
        self.assertEqual(replaced.returncode, 1, replaced.stderr)
        self.assertIn("rolled back: kct8 was removed again", replaced.stderr)
        self.assertIn("kct8, which was up before, was taken down by --replace and is not restored", replaced.stderr)
        self.assertNotIn("kct8", harness.link_names())
        self.assertEqual(steering_state(), before)

    def test_a_create_refused_before_the_link_has_nothing_to_roll_back(self):
        self.up(self.write_config(os.path.join(self.folder, "kct10.conf")))
        # A second name whose create the daemon refuses at once: its own
        # listening port is taken by kct10.
        port = json.loads(ctl("show", "kct10", "--once", "--json").stdout)["listen_port"]
        config = self.write_config(os.path.join(self.folder, "kct11.conf"))
        with open(config) as text:
            body = text.read().replace("ListenPort = 0", "ListenPort = %d" % port)
        with open(config, "w") as out:
            out.write(body)
        failed = ctl("up", config)
        self.assertEqual(failed.returncode, 1, failed.stderr)
        self.assertNotIn("kct11", harness.link_names(), failed.stderr)
        self.assertIn("kct10", harness.link_names())
        self.assertTrue("rolled back: kct11 was removed again" in failed.stderr
                        or "nothing to roll back: the daemon made no interface kct11" in failed.stderr, failed.stderr)

    def test_down_of_an_unknown_name_is_told_apart_before_any_remove(self):
        done = ctl("down", "kctnosuch")
        shown = ctl("show", "kctnosuch")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr, shown.stderr)
        self.assertEqual(done.stderr,
                         "kestrunectl: kestrune-service has no tunnel kctnosuch (kestrunectl list shows its tunnels)\n")
        # No RemoveInterface reached the daemon: it logged nothing for the name.
        self.assertFalse([line for line in daemon.stdout().splitlines() if "kctnosuch" in line and "ERROR" in line])
        self.assertNotIn("Removing interface kctnosuch", daemon.stdout())

    def test_only_regular_files_are_read(self):
        fifo = os.path.join(self.folder, "kct12.conf")
        os.mkfifo(fifo)
        folder = os.path.join(self.folder, "dir.conf")
        os.mkdir(folder)
        for path, kind in ((fifo, "a FIFO"), (folder, "a directory"), ("/dev/null", "a character device")):
            with self.subTest(path=path):
                done = ctl("up", path, "--name", "kct12", timeout=30)  # a FIFO used to wait for a writer
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr, "kestrunectl: %s: is %s, not a regular file\n" % (path, kind))

    def test_showconf_round_trip_gives_the_same_show(self):
        self.up(self.write_config(os.path.join(self.folder, "kct13.conf")))
        shown = ctl("show", "kct13", "--once")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        conf = ctl("showconf", "kct13")
        self.assertEqual(conf.returncode, 0, conf.stderr)
        self.assertIn("PrivateKey = (hidden)\n", conf.stdout)
        self.assertIn("PresharedKey = (hidden)\n", conf.stdout)
        for secret in (self.private_key, self.preshared_key):
            self.assertNotIn(secret, conf.stdout)
        path = os.path.join(self.folder, "kct13-again.conf")
        with open(path, "w") as out:
            out.write(conf.stdout)
        refused = ctl("up", path, "--name", "kct14")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("PrivateKey is the placeholder of kestrunectl showconf", refused.stderr)
        with open(path, "w") as out:
            out.write(conf.stdout.replace("PrivateKey = (hidden)", "PrivateKey = " + self.private_key)
                      .replace("PresharedKey = (hidden)", "PresharedKey = " + self.preshared_key))
        self.assertEqual(ctl("down", "kct13").returncode, 0)
        self.up(path, "--name", "kct13")
        again = ctl("show", "kct13", "--once")
        self.assertEqual(again.stdout, shown.stdout)

    def test_dump_peer_table_and_typed_json(self):
        self.up(self.write_config(os.path.join(self.folder, "kct15.conf")))
        dump = ctl("show", "kct15", "dump")
        self.assertEqual(dump.returncode, 0, dump.stderr)
        self.assertEqual(dump.stdout, ctl("show", "kct15", "--dump").stdout)
        lines = [line.split("\t") for line in dump.stdout.splitlines()]
        port = int(run("wg", "show", "kct15", "listen-port"))
        self.assertEqual(lines[0], ["(hidden)", self.public_key, str(port), "off"])
        peers = {fields[0]: fields for fields in lines[1:]}
        self.assertEqual(sorted(peers), sorted(public for _, public in self.peers))
        self.assertEqual(peers[self.peers[0][1]][1:], ["(hidden)", "198.51.100.7:51820", "192.0.2.10/32", "0", "0", "0",
                                                      "off"])
        self.assertEqual(peers[self.peers[1][1]][1:], ["(none)", "(none)", "192.0.2.11/32,2001:db8::11/128", "0", "0",
                                                      "0", "25"])
        everything = [line.split("\t") for line in ctl("show", "--dump").stdout.splitlines()]
        self.assertIn(["kct15"] + lines[0], everything)

        table = ctl("show", "--peers").stdout.splitlines()
        self.assertTrue(table[0].startswith("INTERFACE  PEER"), table)
        for _, public in self.peers:
            self.assertTrue(any(line.startswith("kct15") and public in line and "never" in line for line in table),
                            table)

        for args, kind in ((["show", "kct15", "--once", "--json"], "tunnel"), (["list", "--json"], "list"),
                           (["show", "--json"], "list")):
            with self.subTest(args=args):
                self.assertEqual(json.loads(ctl(*args).stdout)["type"], kind)


    def test_operator_service_never_sends_key_material(self):
        self.up(self.write_config(os.path.join(self.folder, "kct7.conf")))
        secrets = []
        for key in (self.private_key, self.preshared_key):
            raw = base64.b64decode(key)
            secrets += [raw, key.encode(), raw.hex().encode(), raw.hex().upper().encode()]
        name = b"kct7"
        answered = harness.raw_call(GET_TUNNEL, body=harness.grpc_frame(b"\x0a" + bytes([len(name)]) + name))
        self.assertEqual(answered.status, 0, answered.message)
        self.assertIn(self.public_key.encode(), answered.data)  # the reply does carry the tunnel
        self.assertIn(self.peers[0][1].encode(), answered.data)
        listed = harness.raw_call(LIST_TUNNELS, body=harness.grpc_frame(b""))
        self.assertEqual(listed.status, 0, listed.message)
        self.assertIn(name, listed.data)
        for data in (answered.data, listed.data):
            for secret in secrets:
                self.assertNotIn(secret, data)
        unknown = harness.raw_call(GET_TUNNEL, body=harness.grpc_frame(b"\x0a\x09kctnosuch"))
        self.assertEqual(unknown.status, 5)  # NOT_FOUND
        self.assertEqual(unknown.data, b"")


class CommandLine(unittest.TestCase):
    def test_parser_messages_name_what_is_wrong(self):
        cases = [(["frobnicate"], "kestrunectl: unknown command 'frobnicate'; the commands are up, down, show, "
                                  "showconf and list\n"),
                 (["--timeout", "abc", "list"], "kestrunectl: --timeout expects whole seconds from 1 to 3600, got abc\n"),
                 (["--timeout", "3601", "list"], "kestrunectl: --timeout expects whole seconds from 1 to 3600, got 3601\n")]
        for args, message in cases:
            with self.subTest(args=args):
                done = ctl(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr, message + "Run with --help for more information.\n")

    def test_signals_end_a_wait_for_a_silent_daemon(self):
        folder = tempfile.mkdtemp(prefix="kestrunectl-")
        config = os.path.join(folder, "kct16.conf")
        with open(config, "w") as out:
            out.write("[Interface]\nPrivateKey = %s\n" % keypair()[0])
        path = os.path.join(sandbox.root, "silent-signals.socket")
        cases = [(["up", config], signal.SIGINT, 130), (["list"], signal.SIGTERM, 143),
                 (["down", "kct16"], signal.SIGINT, 130), (["show", "kct16"], signal.SIGINT, 130)]
        try:
            with socket.socket(socket.AF_UNIX) as silent:
                silent.bind(path)
                silent.listen(16)
                silent.settimeout(30)
                for args, number, status in cases:
                    with self.subTest(args=args):
                        process = subprocess.Popen([CTL, "--socket", path, "--timeout", "3600"] + args,
                                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                        # The connection is accepted and never answered: the command is waiting.
                        connection, _ = silent.accept()
                        started = time.monotonic()
                        process.send_signal(number)
                        _, err = process.communicate(timeout=60)
                        elapsed = time.monotonic() - started
                        connection.close()
                        print("%s: ended %.3f s after the signal" % (" ".join(args), elapsed), file=sys.stderr)
                        self.assertEqual(process.returncode, status, err)
                        self.assertEqual(err, "kestrunectl: interrupted\n")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_usage_errors_exit_with_2(self):
        cases = [([], 2), (["bogus"], 2), (["up"], 2), (["down"], 2), (["show", "--nope"], 2),
                 (["--timeout", "0", "list"], 2), (["list", "extra"], 2), (["--help"], 0), (["--version"], 0),
                 (["up", "--help"], 0)]
        for args, status in cases:
            with self.subTest(args=args):
                done = ctl(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                if status == 2:
                    self.assertIn("Run with --help for more information.", done.stderr)

    def test_a_daemon_that_does_not_answer_meets_the_deadline(self):
        # A listening socket that never accepts: connecting works, no answer comes.
        path = os.path.join(sandbox.root, "silent.socket")
        with socket.socket(socket.AF_UNIX) as silent:
            silent.bind(path)
            silent.listen(16)
            for args in (["list"], ["show", "kct0"], ["down", "kct0"]):
                with self.subTest(args=args):
                    done = ctl("--socket", path, "--timeout", "1", *args)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn("kestrunectl: the daemon did not answer on %s in time" % path, done.stderr)


if __name__ == "__main__":
    harness.main()
