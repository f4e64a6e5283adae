"""A raw HTTP/2 ReadInterfaceData stream whose receive window starts at
zero, so the daemon cannot send it a message until the window opens: the
client that reads nothing. Guest tests use it to fill the daemon's queue."""

import socket
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


class WindowlessReader:
    def __init__(self, socket_path, request_bytes):
        """request_bytes: the serialised ReadInterfaceDataRequest."""
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.local_settings = h2.settings.Settings(
            client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(socket_path)
        self.conn.initiate_connection()
        self.stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(self.stream, [
            (":method", "POST"), (":scheme", "http"), (":path", "/client.DesktopDaemonService/ReadInterfaceData"),
            (":authority", "localhost"), ("content-type", "application/grpc"), ("te", "trailers")])
        self.conn.send_data(self.stream, b"\x00" + len(request_bytes).to_bytes(4, "big") + request_bytes,
                            end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        self.data = b""
        self.trailers = None

    def pump(self, seconds):
        """Reads what arrives for `seconds`, or until the stream's trailers,
        acknowledging what it reads (the window stays as it was set)."""
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.trailers is None:
            try:
                received = self.sock.recv(65536)
            except socket.timeout:
                continue
            for event in self.conn.receive_data(received):
                if isinstance(event, h2.events.DataReceived):
                    self.data += event.data
                    self.conn.acknowledge_received_data(event.flow_controlled_length, self.stream)
                elif isinstance(event, h2.events.TrailersReceived):
                    self.trailers = dict(event.headers)
            self.sock.sendall(self.conn.data_to_send())

    def open_window(self):
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
        self.conn.increment_flow_control_window(1 << 20)
        self.sock.sendall(self.conn.data_to_send())

    def message_bodies(self):
        """The gRPC messages received so far, each as its serialised bytes."""
        found, rest = [], self.data
        while len(rest) >= 5:
            length = int.from_bytes(rest[1:5], "big")
            found.append(rest[5:5 + length])
            rest = rest[5 + length:]
        return found
