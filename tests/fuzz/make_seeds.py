#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets from real messages.

The requests are encoded from client.proto by protobuf itself, as a
client would send them. Run from anywhere; the output replaces corpus/<target>/
seed-* files (crash reproducers, named crash-*, are left alone):
    /usr/bin/python3 tests/fuzz/make_seeds.py
"""
import base64
import socket
import struct
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
PROTO_DIR = HERE.parent.parent / "proto"

PRIVATE = bytes(range(1, 33))
PUBLIC = bytes(range(101, 133))
PRESHARED = bytes([0xA5] * 32)


def write(target, name, data):
    directory = HERE / "corpus" / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / f"seed-{name}").write_bytes(data)


def text_parser_seeds():
    # The first byte picks the parser: key parse, hex, address/mask, socket
    # address, dns split, tunnel record.
    cases = {
        "key-base64": (0, base64.b64encode(PRIVATE).decode()),
        "key-hex": (0, PRIVATE.hex()),
        "key-short": (0, base64.b64encode(PRIVATE[:31]).decode()),
        "hex-upper": (1, PUBLIC.hex().upper()),
        "hex-bad": (1, "g" * 64),
        "mask-v4": (2, "192.0.2.5/24"),
        "mask-v4-plus": (2, "198.51.100.1/+024"),
        "mask-v6": (2, "2001:db8::1/64"),
        "mask-v4-mapped": (2, "::ffff:192.0.2.1/128"),
        "mask-bare": (2, "203.0.113.9"),
        "sock-v4": (3, "192.0.2.1:51820"),
        "sock-v6": (3, "[2001:db8::1]:51820"),
        "sock-v6-scope": (3, "[fe80::1%2]:51820"),
        "dns-mixed": (4, "192.0.2.53, 2001:db8::53,example.com , \u2003corp.example\u00a0"),
        "dns-empty": (4, ""),
        "record-full": (5, "version=1\nname=wg-full\nbackend=kernel\ncreated=1798000000\nfwmark=51820\ndns=1\n"
                           "dns_provider=systemd-resolved\nrule=4 32765 steering\nrule=4 32764 main\n"
                           "rule=6 32765 steering\nrule=6 32764 main\nnft_table=4\nnft_table=6\n"),
        "record-userspace": (5, "version=1\nname=wg0\nbackend=userspace\ncreated=0\nfwmark=0\ndns=0\n"
                                "child=4242 18446744073709551615\n"),
    }
    for name, (selector, text) in cases.items():
        write("text_parsers_fuzz", name, bytes([selector]) + text.encode())


def create_request_seeds(client_pb2):
    def peer(**fields):
        message = client_pb2.Peer(public_key=PUBLIC.hex(), allowed_ips=["198.51.100.0/24", "2001:db8:1::/48"])
        for key, value in fields.items():
            setattr(message, key, value)
        return message

    def request(peers, **config):
        config.setdefault("name", "wg-fuzz0")
        config.setdefault("prvkey", base64.b64encode(PRIVATE).decode())
        config.setdefault("address", "192.0.2.2/32, 2001:db8::2/128")
        config.setdefault("port", 51820)
        return client_pb2.CreateInterfaceRequest(
            config=client_pb2.InterfaceConfig(peers=peers, **config),
            allowed_ips=["0.0.0.0/0"], dns="192.0.2.53,example.com")

    full_peer = peer(preshared_key=PRESHARED.hex(), protocol_version=1, endpoint="203.0.113.1:51820",
                     last_handshake=1700000000, tx_bytes=1, rx_bytes=2, persistent_keepalive_interval=25)
    default_route = peer()
    del default_route.allowed_ips[:]
    default_route.allowed_ips.extend(["0.0.0.0/0", "::/0"])
    cases = {
        "minimal": request([peer()]),
        "full-peer": request([full_peer]),
        "hex-private-key": request([peer()], prvkey=PRIVATE.hex()),
        "default-route": request([default_route]),
        "two-peers-same-key": request([peer(), full_peer]),
        "port-wraps": request([peer()], port=65536),
        "v6-endpoint": request([peer(endpoint="[2001:db8::1]:51820")]),
        "bad-public-key": request([peer(public_key="zz")]),
        "no-peers": request([]),
    }
    # The first byte picks the method: create, remove, read.
    for name, message in cases.items():
        write("request_fuzz", "create-" + name, b"\0" + message.SerializeToString())
    write("request_fuzz", "remove", b"\1" + client_pb2.RemoveInterfaceRequest(
        interface_name="wg-fuzz0", endpoint="203.0.113.1:51820").SerializeToString())
    write("request_fuzz", "read", b"\2" + client_pb2.ReadInterfaceDataRequest(interface_name="wg-fuzz0")
          .SerializeToString())


# Netlink replies, laid out as the kernel lays them out (linux/netlink.h,
# genetlink.h, rtnetlink.h, wireguard.h).
NLMSG_ERROR, NLMSG_DONE, NLM_F_MULTI, NLA_F_NESTED = 2, 3, 2, 0x8000
GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME = 0x10, 1, 1, 2
WG_FAMILY, WG_CMD_GET_DEVICE = 0x1D, 0
RTM_NEWLINK, IFLA_IFNAME = 16, 3
IFLA_LINKINFO, IFLA_INFO_KIND = 18, 1
RTM_NEWRULE, FRA_PRIORITY, FRA_FWMARK, FRA_TABLE, FRA_FWMASK, FRA_SUPPRESS_PREFIXLEN = 32, 6, 10, 15, 16, 14


def attr(kind, payload):
    data = struct.pack("<HH", 4 + len(payload), kind) + payload
    return data + b"\0" * (-len(data) % 4)


def nest(kind, *attributes):
    return attr(kind | NLA_F_NESTED, b"".join(attributes))


def nlmsg(kind, payload, flags=0, seq=1):
    return struct.pack("<IHHII", 16 + len(payload), kind, flags, seq, 0) + payload


def genl(kind, command, attributes, flags=0):
    return nlmsg(kind, struct.pack("<BBH", command, 1, 0) + b"".join(attributes), flags)


def ack(code=0, kind=0):
    return nlmsg(NLMSG_ERROR, struct.pack("<i", code) + struct.pack("<IHHII", 20, kind, 5, 1, 0))


def done():
    return nlmsg(NLMSG_DONE, struct.pack("<i", 0), NLM_F_MULTI)


def family_reply():
    return genl(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                [attr(CTRL_ATTR_FAMILY_ID, struct.pack("<H", WG_FAMILY)), attr(CTRL_ATTR_FAMILY_NAME, b"wireguard\0")])


def allowed_ip(index, family, address, cidr):
    packed = socket.inet_pton(family, address)
    return nest(index, attr(1, struct.pack("<H", family)), attr(2, packed), attr(3, bytes([cidr])))


def peer(index, public_key, *extra, allowed=()):
    return nest(index, attr(1, public_key), *extra,
                nest(9, *[allowed_ip(i, *a) for i, a in enumerate(allowed)]))


def device(*peers, port=51820, fwmark=0):
    return genl(WG_FAMILY, WG_CMD_GET_DEVICE,
                [attr(1, struct.pack("<I", 7)), attr(2, b"wg0\0"), attr(3, PRIVATE), attr(4, PUBLIC),
                 attr(6, struct.pack("<H", port)), attr(7, struct.pack("<I", fwmark)), nest(8, *peers)],
                NLM_F_MULTI)


def datagrams(*groups):
    return b"".join(struct.pack("<H", len(g)) + g for g in (b"".join(group) for group in groups))


def netlink_seeds():
    endpoint4 = struct.pack("<HH4s8x", socket.AF_INET, socket.htons(51820), socket.inet_aton("203.0.113.1"))
    endpoint6 = struct.pack("<HHI16sI", socket.AF_INET6, socket.htons(51820), 0,
                            socket.inet_pton(socket.AF_INET6, "2001:db8::1"), 0)
    full = peer(0, PUBLIC, attr(2, PRESHARED), attr(4, endpoint4), attr(5, struct.pack("<H", 25)),
                attr(6, struct.pack("<qq", 1700000000, 5)), attr(7, struct.pack("<Q", 1234)),
                attr(8, struct.pack("<Q", 5678)), attr(10, struct.pack("<I", 1)),
                allowed=[(socket.AF_INET, "198.51.100.0", 24), (socket.AF_INET6, "2001:db8:1::", 48)])
    other_key = bytes(range(201, 233))
    second = peer(1, other_key, attr(4, endpoint6), allowed=[(socket.AF_INET, "0.0.0.0", 0)])
    # The kernel splits a long dump; a peer may continue in the next message
    # with the rest of its allowed IPs (and only its public key repeated).
    continued = peer(0, other_key, allowed=[(socket.AF_INET6, "::", 0)])
    family = [family_reply(), ack()]
    cases = {
        "device-no-peers": [family, [device()], [done()]],
        "device-two-peers": [family, [device(full, second, fwmark=51820)], [done()]],
        "device-peer-continued": [family, [device(second)], [device(continued)], [done()]],
        "device-one-datagram": [family, [device(full), done()]],
        "no-such-device": [family, [ack(-19)]],
        "no-family": [[ack(-2)]],
    }
    for name, groups in cases.items():
        write("netlink_replies_fuzz", name, b"\0" + datagrams(*groups))
    link = nlmsg(RTM_NEWLINK, struct.pack("<BxHiII", 0, 1, 7, 0x1043, 0) + attr(IFLA_IFNAME, b"wg0\0"))
    write("netlink_replies_fuzz", "link-index", b"\1" + datagrams([link, ack()]))
    write("netlink_replies_fuzz", "link-missing", b"\1" + datagrams([ack(-19)]))
    # Policy rules of one family: "not fwmark 51820 lookup 51820" and "lookup
    # main suppress_prefixlength 0", as the kernel dumps them.
    fwmark_rule = nlmsg(RTM_NEWRULE, struct.pack("<BBBBBBBBI", socket.AF_INET, 0, 0, 0, 252, 0, 0, 1, 2)
                        + attr(FRA_TABLE, struct.pack("<I", 51820)) + attr(FRA_SUPPRESS_PREFIXLEN, b"\xff" * 4)
                        + attr(FRA_PRIORITY, struct.pack("<I", 32764)) + attr(FRA_FWMARK, struct.pack("<I", 51820))
                        + attr(FRA_FWMASK, b"\xff" * 4), NLM_F_MULTI)
    main_rule = nlmsg(RTM_NEWRULE, struct.pack("<BBBBBBBBI", socket.AF_INET, 0, 0, 0, 254, 0, 0, 1, 0)
                      + attr(FRA_TABLE, struct.pack("<I", 254)) + attr(FRA_SUPPRESS_PREFIXLEN, struct.pack("<I", 0))
                      + attr(FRA_PRIORITY, struct.pack("<I", 32765)), NLM_F_MULTI)
    write("netlink_replies_fuzz", "rule-dump", b"\2" + datagrams([fwmark_rule, main_rule], [done()]))
    # A link dump (the names of the WireGuard links), then the kind of one link.
    def link_of_kind(index, name, kind):
        return nlmsg(RTM_NEWLINK, struct.pack("<BxHiII", 0, 1, index, 0x1043, 0) + attr(IFLA_IFNAME, name + b"\0")
                     + nest(IFLA_LINKINFO, attr(IFLA_INFO_KIND, kind + b"\0")), NLM_F_MULTI)
    write("netlink_replies_fuzz", "link-kinds",
          b"\3" + datagrams([link_of_kind(7, b"wg0", b"wireguard"), link_of_kind(8, b"br0", b"bridge")], [done()],
                            [link_of_kind(8, b"br0", b"bridge"), ack()]))


def main():
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["protoc", "--experimental_allow_proto3_optional", f"-I{PROTO_DIR}", f"--python_out={out}",
                        str(PROTO_DIR / "client.proto")], check=True)
        sys.path.insert(0, out)
        import client_pb2  # noqa: E402 (generated just above)
        text_parser_seeds()
        create_request_seeds(client_pb2)
    netlink_seeds()


if __name__ == "__main__":
    main()
