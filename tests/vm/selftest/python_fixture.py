#!/usr/bin/python3
"""Checks the python fixture: a WireGuard pair it builds carries a ping and
shows the handshake through wg."""
import os
import sys

sys.path.insert(0, os.environ["KESTRUNE_VM_LIB"])
from fixture import TwoNamespaces  # noqa: E402

with TwoNamespaces() as net:
    net.wireguard_pair("wg0")
    net.ns1("ping", "-c", "1", "-W", "5", net.TUNNEL2)
    peers = [line.split("\t") for line in net.ns2("wg", "show", "wg0", "dump").splitlines()[1:]]
    assert len(peers) == 1, peers
    assert peers[0][0] == net.pub1, peers
    assert int(peers[0][4]) > 0, f"no handshake: {peers}"
    print("python fixture: handshake", peers[0][4])
assert "kestrune-one" not in os.listdir("/run/netns"), "the namespace outlived the block"
