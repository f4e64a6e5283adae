"""Oversized and unsafe input from a member of "kestrune", refused before it
is logged, echoed or handed to a program: the log grows by little per call
whatever the input's size, status messages stay short, and search domains
take the host library's one rule (the same as kestrunectl's).

The daemon runs without CAP_NET_ADMIN: a request that passes every check
fails at the first kernel change, which tells it apart from a refusal.
"""

import json
import os
import pwd
import subprocess
import sys
import unittest

import harness

sandbox = None
daemon = None

setUpModule, tearDownModule = harness.module_fixtures(globals(), daemon={"wrapper": harness.WITHOUT_NET_ADMIN})

SERVICE = "/client.DesktopDaemonService/"
# The largest request the daemon decodes is 4 MiB; the name fills it.
HUGE = 4 * 1024 * 1024 - 16
PUBLIC_KEY_HEX = "0f" * 32
PRIVATE_KEY_B64 = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="

# Sends the requests given as hex on standard input, each to its method,
# with grpcio's generic calls (the member needs no generated modules), and
# prints [code, details] for each.
MEMBER_CLIENT = r"""
import json, sys
import grpc
calls = json.load(sys.stdin)
results = []
options = [("grpc.max_send_message_length", 64 << 20)]
with grpc.insecure_channel(sys.argv[1], options=options) as channel:
    for method, body in calls:
        call = channel.unary_unary(method, request_serializer=None, response_deserializer=None)
        try:
            call(bytes.fromhex(body), timeout=60)
            results.append([0, ""])
        except grpc.RpcError as error:
            results.append([error.code().value[0], error.details()])
print(json.dumps(results))
"""


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def delimited(number, payload):
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def create_request(name, dns=None, endpoint=None):
    peer = delimited(1, PUBLIC_KEY_HEX.encode())
    if endpoint is not None:
        peer += delimited(4, endpoint)
    config = delimited(1, name) + delimited(2, PRIVATE_KEY_B64.encode()) + delimited(5, peer)
    return delimited(1, config) + (delimited(3, dns.encode()) if dns is not None else b"")


def as_member(calls):
    """Makes the calls as the unprivileged member; returns [(code, details)]."""
    entry = pwd.getpwnam(harness.MEMBER)
    done = subprocess.run(
        ["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--init-groups",
         "--inh-caps=-all", "--bounding-set=-all", sys.executable, "-c", MEMBER_CLIENT, harness.TARGET],
        input=json.dumps([[SERVICE + method, body.hex()] for method, body in calls]), capture_output=True,
        text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError("member client failed: " + done.stderr[-3000:])
    return [tuple(result) for result in json.loads(done.stdout)]


def log_bytes():
    return sum(os.path.getsize(os.path.join(daemon.log_dir, name)) for name in os.listdir(daemon.log_dir))



INVALID_ARGUMENT = 3
INTERNAL = 13


class OversizedInput(unittest.TestCase):
    def test_ten_removes_with_4_mib_names_grow_the_logs_by_little(self):
        name = b"w" * HUGE
        expected = ('Interface setup error: invalid interface name "%s"... (%d bytes): it must be 1 to 15 bytes long'
                    % ("w" * 32, HUGE))
        daemon.wait_for_record("Kestrune daemon version ")
        before = log_bytes()

        results = as_member([("RemoveInterface", delimited(2, name))] * 10)

        self.assertEqual(results, [(INVALID_ARGUMENT, expected)] * 10)
        self.assertTrue(harness.eventually(lambda: sum(1 for r in daemon.log_records()
                                               if r["fields"]["message"] == expected) == 10))
        grown = log_bytes() - before
        # The file and the console together: a few hundred bytes of lines per
        # call, where the name alone is 4 MiB.
        self.assertLess(grown, 10 * 4096, "the logs grew by %d bytes" % grown)
        refusals = [r for r in daemon.log_records() if r["fields"]["message"] == expected]
        self.assertTrue(all(r["level"] == "ERROR" and "span" not in r for r in refusals), refusals[0])
        self.assertNotIn("w" * 33, daemon.stdout())

    def test_create_and_stream_with_4_mib_names_are_refused_the_same_way(self):
        name = b"\xc2\xa0" * (HUGE // 2 - 64)
        quoted = "\u00a0" * 32
        expected = ('Interface setup error: invalid interface name "%s"... (%d bytes): it must be 1 to 15 bytes long'
                    % (quoted, len(name)))
        results = as_member([("CreateInterface", create_request(name)),
                             ("ReadInterfaceData", delimited(2, name))])
        self.assertEqual(results, [(INVALID_ARGUMENT, expected)] * 2)

    def test_an_oversized_endpoint_is_echoed_by_its_start_only(self):
        endpoint = b"1" * (HUGE - 200)  # room for the rest of the request
        [(code, details)] = as_member([("CreateInterface", create_request(b"wgb0", endpoint=endpoint))])
        self.assertEqual(code, INVALID_ARGUMENT)
        prefix = "Failed to parse endpoint address: "
        self.assertTrue(details.startswith(prefix + "1" * 100), details[:200])
        self.assertTrue(details.endswith("... (%d bytes)" % (len(prefix) + len(endpoint))), details[-100:])
        self.assertLess(len(details), 1100)
        self.assertTrue(harness.eventually(lambda: any(r["fields"]["message"].startswith(prefix)
                                               for r in daemon.log_records())))
        logged = [r["fields"]["message"] for r in daemon.log_records() if r["fields"]["message"].startswith(prefix)]
        self.assertLess(max(len(message) for message in logged), 4200)


# Search domains the daemon refuses as kestrunectl does: beyond ASCII (a
# no-break space, a direction override), resolv.conf syntax (comments,
# escapes, quotes), wildcards, white space, and lengths.
REFUSED_DOMAINS = [
    ("no_break_space", "ex\u00a0ample.com", "its labels must hold ASCII letters, digits, \"-\" and \"_\" only"),
    ("direction_override", "ex\u202eample.com", "its labels must hold ASCII letters, digits, \"-\" and \"_\" only"),
    ("hash", "example.com#x", "its labels must hold ASCII letters, digits, \"-\" and \"_\" only"),
    ("semicolon", "example.com;x", "its labels must hold ASCII letters, digits, \"-\" and \"_\" only"),
    ("backslash", "ex\\ample.com", "its labels must hold ASCII letters, digits, \"-\" and \"_\" only"),
    ("quote", "\"example.com\"", "its labels must hold ASCII letters, digits, \"-\" and \"_\" only"),
    ("wildcard", "*.example.com", "its labels must hold ASCII letters, digits, \"-\" and \"_\" only"),
    ("inner_space", "example com", "it must not contain white space"),
    ("empty_label", "corp..example", "its labels must be 1 to 63 bytes long"),
    ("long_label", "a" * 64 + ".example", "its labels must be 1 to 63 bytes long"),
    ("long_name", ".".join(["a" * 50] * 5) + ".example", "it must be a DNS name of 1 to 253 bytes"),
]


class SearchDomains(unittest.TestCase):
    def test_unsafe_domains_are_refused_before_resolvconf_runs(self):
        results = as_member([("CreateInterface", create_request(b"wgs0", dns="192.0.2.53, " + domain))
                             for _, domain, _ in REFUSED_DOMAINS])
        for (label, domain, reason), (code, details) in zip(REFUSED_DOMAINS, results):
            with self.subTest(label):
                self.assertEqual(code, INVALID_ARGUMENT, details)
                self.assertTrue(details.startswith("DNS error: invalid search domain "), details)
                self.assertTrue(details.endswith(": " + reason), details)
        self.assertEqual([call for call in sandbox.recorded_calls() if call.startswith("resolvconf")], [])
        self.assertNotIn("wgs0", harness.link_names())

    def test_dns_names_pass_the_check(self):
        # Past the check, the first kernel change fails (no CAP_NET_ADMIN).
        for domain in ("example.com", "corp.example.com.", "_tcp.xn--bro-hoa.example", "a" * 63 + ".example"):
            with self.subTest(domain):
                [(code, details)] = as_member([("CreateInterface", create_request(b"wgs1", dns="192.0.2.53, " + domain))])
                self.assertEqual(code, INTERNAL, details)
                self.assertNotIn("search domain", details)


if __name__ == "__main__":
    harness.main()
