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
"""

import json
import os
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


def setUpModule():
    global sandbox, daemon
    if not shutil.which("wireguard-go") or not os.path.exists("/dev/net/tun"):
        raise unittest.SkipTest("wireguard-go or /dev/net/tun missing")
    sandbox = harness.Sandbox()
    try:
        sandbox.fake_commands(("resolvconf",))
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

    def write_config(self, path, allowed_first="192.0.2.10/32", owner=None, mode=0o644):
        text = ("[Interface]\nPrivateKey = %s\nAddress = 192.0.2.1/24\nListenPort = 0\nMTU = 1420\nTable = auto\n"
                "\n[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = %s\nEndpoint = 198.51.100.7:51820\n"
                "\n[Peer]\nPublicKey = %s\nAllowedIPs = 192.0.2.11/32, 2001:db8::11/128\nPersistentKeepalive = 25\n"
                % (self.private_key, self.peers[0][1], self.preshared_key, allowed_first, self.peers[1][1]))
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
