"""The control protocol as a client sees it: dispatch, decoding statuses and
the handlers' answers, each checked against what reached the host.

The daemon runs without CAP_NET_ADMIN, so every host change it tries is
refused by the kernel, on a host with WireGuard as on one without."""

import os
import socket
import threading
import time
import unittest

import harness
from harness import grpc_frame, raw_call

sandbox = None
daemon = None

PREFIX = "/client.DesktopDaemonService/"
CREATE = PREFIX + "CreateInterface"
REMOVE = PREFIX + "RemoveInterface"
READ = PREFIX + "ReadInterfaceData"
DECODE = "failed to decode Protobuf message: "
UTF8 = "invalid string value: data is not UTF-8 encoded"
LIMIT = 4194304

PRIVATE_KEY_B64 = "GCmVLVo9lkvJwLxuKpVVG4bWxxm0pEGUtwCJ7x+vwUc="
PUBLIC_KEY_HEX = "d2b7e98e72f08b1d11f0ae6fd1bd2d7e4c36ba2ca1bb75a1fef9f2a1ee7e0a2c"
PRESHARED_KEY_HEX = "7f1ea8b1b0a1a9c6f0c0ac4bfe9df1ec0b10d3fd0d5b0ea52bcc6ab0d2e6c3a1"


def delimited(number, payload):
    assert len(payload) < 128
    return bytes([(number << 3) | 2, len(payload)]) + payload


setUpModule, tearDownModule = harness.module_fixtures(globals(), daemon={"wrapper": harness.WITHOUT_NET_ADMIN})


class HostUnchanged:
    """Asserts that a call left the namespace's links and commands alone."""

    def setUp(self):
        self.links_before = harness.link_names()
        self.calls_before = sandbox.recorded_calls()

    def assert_host_unchanged(self):
        self.assertEqual(harness.link_names(), self.links_before)
        self.assertEqual(sandbox.recorded_calls(), self.calls_before)


class Dispatch(HostUnchanged, unittest.TestCase):
    def test_unknown_paths_are_unimplemented_without_reading_the_request(self):
        for path in (PREFIX + "Nope", PREFIX, PREFIX + "createInterface", "/client.Other/CreateInterface",
                     "/grpc.health.v1.Health/Check", "/"):
            with self.subTest(path=path):
                # The request stays open and unsent: the answer must not wait for it.
                response = raw_call(path, end_stream=False, timeout=5)
                self.assertEqual(response.headers.get(":status"), "200")
                self.assertEqual(response.headers.get("content-type"), "application/grpc")
                self.assertEqual(response.status, 12)
                self.assertFalse(response.message)
                self.assertEqual(response.data, b"")
        self.assert_host_unchanged()

    def test_http1_is_not_accepted(self):
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(5)
            sock.connect(harness.SOCKET_PATH)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = b""
            try:
                while chunk := sock.recv(4096):
                    answer += chunk
            except (ConnectionResetError, socket.timeout):
                pass
        self.assertFalse(answer.startswith(b"HTTP/1"), answer)

    def test_body_without_message_is_missing_request(self):
        for path in (CREATE, REMOVE, READ):
            with self.subTest(path=path):
                response = raw_call(path, b"")
                self.assertEqual((response.status, response.message), (13, "Missing request message."))
        self.assert_host_unchanged()

    def test_deadline_sent_by_the_client_is_honoured(self):
        started = time.monotonic()
        response = raw_call(CREATE, extra_headers=[("grpc-timeout", "200m")], end_stream=False, timeout=10)
        self.assertEqual(response.status, 4)  # DEADLINE_EXCEEDED
        self.assertLess(time.monotonic() - started, 5)
        self.assert_host_unchanged()


MALFORMED = [
    # (name, path, frame, code, message)
    ("bad_utf8_in_peer_key", CREATE,
     grpc_frame(delimited(1, delimited(5, delimited(1, b"\xc3\x28")))), 13,
     DECODE + "Peer.public_key: InterfaceConfig.peers: CreateInterfaceRequest.config: " + UTF8),
    ("bad_utf8_in_dns", CREATE, grpc_frame(delimited(3, b"\xff")), 13,
     DECODE + "CreateInterfaceRequest.dns: " + UTF8),
    ("name_with_wrong_wire_type", REMOVE, grpc_frame(b"\x10\x05"), 13,
     DECODE + "RemoveInterfaceRequest.interface_name: invalid wire type: Varint (expected LengthDelimited)"),
    ("port_with_wrong_wire_type", CREATE, grpc_frame(delimited(1, delimited(4, b"\x01"))), 13,
     DECODE + "InterfaceConfig.port: CreateInterfaceRequest.config: invalid wire type: LengthDelimited "
              "(expected Varint)"),
    ("truncated_name", READ, grpc_frame(b"\x12\x09wg0"), 13,
     DECODE + "ReadInterfaceDataRequest.interface_name: buffer underflow"),
    ("bad_varint", CREATE, grpc_frame(delimited(1, b"\x20\xff")), 13,
     DECODE + "InterfaceConfig.port: CreateInterfaceRequest.config: invalid varint"),
    ("field_number_zero", REMOVE, grpc_frame(b"\x02\x00"), 13, DECODE + "invalid tag value: 0"),
    ("nested_too_deep", READ, grpc_frame(b"\x0b" * 101 + b"\x0c" * 101), 13, DECODE + "recursion limit reached"),
    ("just_over_the_limit", REMOVE, grpc_frame(b"\x00" * (LIMIT + 1)), 11,
     "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
    ("create_without_config", CREATE, grpc_frame(b""), 3, "Missing interface config in request"),
    ("create_with_allowed_ips_only", CREATE, grpc_frame(delimited(2, b"10.0.0.0/8")), 3,
     "Missing interface config in request"),
    ("base64_public_key", CREATE,
     grpc_frame(delimited(1, delimited(1, b"wg0") + delimited(5, delimited(1, PRIVATE_KEY_B64.encode())))), 3,
     "Failed to parse public key"),
    ("bad_allowed_ip", CREATE,
     grpc_frame(delimited(1, delimited(1, b"wg0") + delimited(5, delimited(1, PUBLIC_KEY_HEX.encode())
                                                                  + delimited(9, b" 10.0.0.0/24")))), 3,
     "Failed to parse allowed IP:  10.0.0.0/24"),
    ("option_like_name", CREATE, grpc_frame(delimited(1, delimited(1, b"-d"))), 3,
     'Interface setup error: invalid interface name "-d": it must not begin with "-"'),
    ("search_domain_with_newline", CREATE,
     grpc_frame(delimited(1, delimited(1, b"wg0")) + delimited(3, b"10.0.0.1,a\nnameserver 1.1.1.1")), 3,
     'DNS error: invalid search domain "a\\nnameserver 1.1.1.1": it must not contain white space'),
    # interface_name is field 2: field 1 is skipped and the name is empty.
    ("remove_name_as_field_one", REMOVE, grpc_frame(delimited(1, b"wg0")), 3,
     'Interface setup error: invalid interface name "": it must be 1 to 15 bytes long'),
    ("read_empty_name", READ, grpc_frame(b"\x12\x00"), 3,
     'Interface setup error: invalid interface name "": it must be 1 to 15 bytes long'),
    ("name_with_slash", REMOVE, grpc_frame(delimited(2, b"../wg0")), 3,
     'Interface setup error: invalid interface name "../wg0": it must not contain "/" or ":"'),
]


class Malformed(HostUnchanged, unittest.TestCase):
    def test_each_request_gets_its_status_and_changes_nothing(self):
        for name, path, frame, code, message in MALFORMED:
            with self.subTest(name=name):
                response = raw_call(path, frame)
                self.assertEqual((response.status, response.message), (code, message))
                self.assertEqual(response.data, b"")
                self.assert_host_unchanged()

    def test_message_at_the_limit_is_decoded(self):
        # 4194304 bytes: one unknown field carrying the rest, then the name.
        name = delimited(2, b"-wg")
        filler_length = LIMIT - len(name) - 5
        filler = b"\x1a" + bytes([0x80 | (filler_length & 0x7f), 0x80 | ((filler_length >> 7) & 0x7f),
                                  0x80 | ((filler_length >> 14) & 0x7f), filler_length >> 21]) + b"x" * filler_length
        body = filler + name
        self.assertEqual(len(body), LIMIT)
        response = raw_call(REMOVE, grpc_frame(body))
        self.assertEqual(response.status, 3, response.message)
        self.assertEqual(response.message, 'Interface setup error: invalid interface name "-wg": it must not begin with "-"')

    def test_above_the_receive_cap_grpc_answers_itself(self):
        # The daemon buffers at most 32 MiB of one request; beyond that gRPC
        # refuses the message with its own status before the daemon sees it.
        response = raw_call(REMOVE, grpc_frame(b"\x00" * (32 * 1024 * 1024 + 1)), timeout=60)
        self.assertEqual(response.status, 8)  # RESOURCE_EXHAUSTED
        self.assert_host_unchanged()

    def test_compressed_flag_without_encoding_is_read_as_plain(self):
        # Known deviation: the protocol answers INTERNAL "protocol error:
        # received message with compressed-flag but no grpc-encoding was
        # specified", but gRPC C++ 1.51 hands such a message on as if it were
        # uncompressed. Pinned here so that a change of behaviour shows.
        response = raw_call(REMOVE, grpc_frame(delimited(2, b"-x"), compressed=True))
        self.assertEqual((response.status, response.message),
                         (3, 'Interface setup error: invalid interface name "-x": it must not begin with "-"'))
        self.assert_host_unchanged()


class GrpcClient(HostUnchanged, unittest.TestCase):
    def setUp(self):
        super().setUp()
        import grpc
        import client_pb2
        import client_pb2_grpc
        self.grpc = grpc
        self.pb = client_pb2
        self.channel = grpc.insecure_channel(harness.TARGET)
        self.stub = client_pb2_grpc.DesktopDaemonServiceStub(self.channel)

    def tearDown(self):
        self.channel.close()

    def code_and_details(self, call, *args):
        try:
            call(*args, timeout=10)
        except self.grpc.RpcError as error:
            return error.code(), error.details()
        return self.grpc.StatusCode.OK, None

    def test_create_without_config(self):
        self.assertEqual(self.code_and_details(self.stub.CreateInterface, self.pb.CreateInterfaceRequest()),
                         (self.grpc.StatusCode.INVALID_ARGUMENT, "Missing interface config in request"))
        self.assert_host_unchanged()

    def test_conversion_failures_touch_nothing(self):
        pb = self.pb
        cases = [
            (pb.Peer(public_key=PUBLIC_KEY_HEX, preshared_key=""), "Failed to parse preshared key"),
            (pb.Peer(public_key=PUBLIC_KEY_HEX, endpoint="vpn.example.org:51820"),
             "Failed to parse endpoint address: vpn.example.org:51820"),
            (pb.Peer(public_key=""), "Failed to parse public key"),
        ]
        for peer, message in cases:
            with self.subTest(message=message):
                request = pb.CreateInterfaceRequest(
                    config=pb.InterfaceConfig(name="wg0", prvkey=PRIVATE_KEY_B64, peers=[peer]))
                self.assertEqual(self.code_and_details(self.stub.CreateInterface, request),
                                 (self.grpc.StatusCode.INVALID_ARGUMENT, message))
        self.assert_host_unchanged()

    def test_create_reaches_the_kernel_and_reports_its_failure(self):
        # The kernel refuses the link to a daemon without CAP_NET_ADMIN.
        pb = self.pb
        request = pb.CreateInterfaceRequest(
            config=pb.InterfaceConfig(name="wg0", prvkey=PRIVATE_KEY_B64, address="192.0.2.1/24", port=51820,
                                      peers=[pb.Peer(public_key=PUBLIC_KEY_HEX, preshared_key=PRESHARED_KEY_HEX,
                                                     allowed_ips=["198.51.100.0/24"])]),
            dns="192.0.2.53, example.org")
        code, details = self.code_and_details(self.stub.CreateInterface, request)
        self.assertEqual(code, self.grpc.StatusCode.INTERNAL)
        self.assertTrue(details.startswith("Failed to create WireGuard interface wg0: Netlink error: "), details)
        daemon.wait_for_output(details)
        self.assert_host_unchanged()

    def test_search_domains_without_a_server_are_dropped_not_checked(self):
        # Without a DNS server the domains are never used, so one that would be
        # refused alongside a server does not stop the request.
        pb = self.pb
        request = pb.CreateInterfaceRequest(config=pb.InterfaceConfig(name="wg0", prvkey=PRIVATE_KEY_B64),
                                            dns="corp example, a\tb")
        code, details = self.code_and_details(self.stub.CreateInterface, request)
        self.assertEqual(code, self.grpc.StatusCode.INTERNAL)
        self.assertTrue(details.startswith("Failed to create WireGuard interface wg0: Netlink error: "), details)
        self.assert_host_unchanged()

    def test_stream_for_a_missing_device_ends_ok_without_message(self):
        messages = list(self.stub.ReadInterfaceData(self.pb.ReadInterfaceDataRequest(interface_name="wg7"),
                                                    timeout=10))
        self.assertEqual(messages, [])
        daemon.wait_for_output("Failed to retrieve network usage stats for interface wg7: ")
        daemon.wait_for_output("The client has disconnected from the network usage statistics data stream for "
                               "interface wg7, stopping the statistics data collection task.")
        self.assert_host_unchanged()

    def test_unknown_method_through_grpcio(self):
        call = self.channel.unary_unary(PREFIX + "ListInterfaces")
        self.assertEqual(self.code_and_details(call, b"")[0], self.grpc.StatusCode.UNIMPLEMENTED)

    def test_two_clients_at_once(self):
        # A call held open on one connection does not hold up another one.
        holder = threading.Thread(
            target=raw_call, args=(CREATE,), kwargs=dict(extra_headers=[("grpc-timeout", "3S")], end_stream=False))
        holder.start()
        try:
            started = time.monotonic()
            for _ in range(20):
                self.assertEqual(
                    self.code_and_details(self.stub.RemoveInterface, self.pb.RemoveInterfaceRequest(
                        interface_name="-x"))[0], self.grpc.StatusCode.INVALID_ARGUMENT)
            self.assertLess(time.monotonic() - started, 2.5)
        finally:
            holder.join()

    def test_many_parallel_calls(self):
        results = []

        def worker():
            channel = self.grpc.insecure_channel(harness.TARGET)
            stub = __import__("client_pb2_grpc").DesktopDaemonServiceStub(channel)
            for _ in range(10):
                try:
                    list(stub.ReadInterfaceData(self.pb.ReadInterfaceDataRequest(interface_name="wg8"), timeout=20))
                    results.append("ok")
                except self.grpc.RpcError as error:
                    results.append(error.code())
            channel.close()

        threads = [threading.Thread(target=worker) for _ in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, ["ok"] * 160)


def unary_call(method, request):
    """Calls with python grpcio; answers (code, details)."""
    import grpc
    import client_pb2_grpc
    with grpc.insecure_channel(harness.TARGET) as channel:
        stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
        try:
            getattr(stub, method)(request, timeout=10)
        except grpc.RpcError as error:
            return error.code(), error.details()
    return grpc.StatusCode.OK, None


class HandlerLogs(unittest.TestCase):
    """The handlers' own lines in the JSON log file, in order, with their
    levels and spans: the request line outside the span, every later line
    inside it with the interface name."""

    def span(self, name, interface_name):
        return {"interface_name": interface_name, "name": name}

    def test_create_failing_at_the_link(self):
        import client_pb2 as pb
        import grpc
        request = pb.CreateInterfaceRequest(config=pb.InterfaceConfig(name="wgcreate", prvkey=PRIVATE_KEY_B64))
        code, details = unary_call("CreateInterface", request)
        self.assertEqual(code, grpc.StatusCode.INTERNAL)
        daemon.wait_for_record(details)
        span = self.span("create_interface", "wgcreate")
        self.assertEqual(daemon.service_records("wgcreate"), [
            ("DEBUG", "Creating new interface wgcreate", span),
            ("ERROR", details, span),
        ])
        received = [r for r in daemon.service_records() if r[1] == "Received a request to create a new interface"]
        self.assertTrue(received and all(r == ("DEBUG", received[0][1], None) for r in received), received)

    def test_remove_failing_at_the_kernel(self):
        import client_pb2 as pb
        import grpc
        code, details = unary_call("RemoveInterface", pb.RemoveInterfaceRequest(interface_name="wgremove"))
        self.assertEqual(code, grpc.StatusCode.INTERNAL)
        self.assertTrue(details.startswith("Failed to remove WireGuard interface wgremove: "), details)
        daemon.wait_for_record(details)
        span = self.span("remove_interface", "wgremove")
        self.assertEqual(daemon.service_records("wgremove"), [
            ("DEBUG", "Removing interface wgremove", span),
            ("DEBUG", "Cleaning up interface wgremove routing", span),
            ("ERROR", details, span),
        ])

    def test_stream_for_a_missing_device(self):
        import client_pb2 as pb
        import client_pb2_grpc
        import grpc
        with grpc.insecure_channel(harness.TARGET) as channel:
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            self.assertEqual(list(stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="wgread"),
                                                         timeout=10)), [])
        end = ("The client has disconnected from the network usage statistics data stream for interface wgread, "
               "stopping the statistics data collection task.")
        daemon.wait_for_record(end)
        records = daemon.service_records("wgread")
        span = self.span("read_interface_data", "wgread")
        self.assertEqual([r[:2] for r in records], [
            ("DEBUG", "Received a request to start a new network usage stats data stream for interface wgread"),
            ("INFO", "Spawning statistics collector task for interface wgread"),
            ("DEBUG", "Gathering network usage statistics for client's network activity on wgread"),
            ("ERROR", records[3][1]),
            ("DEBUG", end),
        ])
        self.assertTrue(records[3][1].startswith("Failed to retrieve network usage stats for interface wgread: "),
                        records[3][1])
        self.assertEqual([r[2] for r in records], [None] + [span] * 4)

    def test_refused_names_log_outside_the_stream_span(self):
        # The name is checked before the stream exists, and before it is
        # logged: the refusal is the one line, and it carries no span.
        import client_pb2 as pb
        import client_pb2_grpc
        import grpc
        with grpc.insecure_channel(harness.TARGET) as channel:
            stub = client_pb2_grpc.DesktopDaemonServiceStub(channel)
            with self.assertRaises(grpc.RpcError) as raised:
                list(stub.ReadInterfaceData(pb.ReadInterfaceDataRequest(interface_name="-wgbad"), timeout=10))
        message = raised.exception.details()
        self.assertEqual(message, 'Interface setup error: invalid interface name "-wgbad": it must not begin with "-"')
        daemon.wait_for_record(message)
        self.assertEqual(daemon.service_records("-wgbad"), [("ERROR", message, None)])


class ZLogs(unittest.TestCase):
    """Runs last: no key material anywhere in the run's log output."""

    def test_no_key_material_in_logs(self):
        time.sleep(0.5)  # let the file writer catch up
        text = daemon.stdout()
        for name in os.listdir(daemon.log_dir):
            with open(os.path.join(daemon.log_dir, name), errors="replace") as log:
                text += log.read()
        self.assertIn("Received a request to create a new interface", text)
        for secret in (PRIVATE_KEY_B64, PRESHARED_KEY_HEX, "f1ea8b1b0a1a9c6f0c0ac4bfe9df1ec0b10d3fd0d5b0ea52"):
            self.assertNotIn(secret, text)


if __name__ == "__main__":
    harness.main()
