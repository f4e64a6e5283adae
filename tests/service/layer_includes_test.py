#!/usr/bin/env python3
"""The daemon's layers, as its includes show them: each folder of
src/service may include only what stands below it. The link graph
(src/CMakeLists.txt) keeps the libraries apart; this keeps a header of a
higher layer, or gRPC's C++ API, from being included where it is not linked.

Usage: layer_includes_test.py SOURCE_DIR"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)

# What each room must not include (prefixes of include paths).
GRPC_API = ("grpcpp/", "grpc++/", "grpc/", "client.grpc.pb.h")
TOP_LEVEL = re.compile(r"^service/[^/]+$")  # settings, socket, run operation, runtime
# The runtime's headers: its workers and the pools of host work on them.
RUNTIME = ("service/runtime.hpp", "service/host_work.hpp")
FORBIDDEN = {
    "logging": ("service/calls/", "service/grpc/", "grpcpp/", "grpc++/", "client.pb.h", "client.grpc.pb.h"),
    "calls": GRPC_API + ("service/grpc/",),
}


def room_of(path: pathlib.Path, service: pathlib.Path) -> str:
    relative = path.relative_to(service)
    return relative.parts[0] if len(relative.parts) > 1 else "top"


def violations(source_dir: pathlib.Path) -> list[str]:
    service = source_dir / "src" / "service"
    found = []
    for path in sorted(service.rglob("*.[ch]pp")):
        room = room_of(path, service)
        for included in INCLUDE.findall(path.read_text()):
            refused = any(included.startswith(prefix) for prefix in FORBIDDEN.get(room, ()))
            # Below the top level, only the runtime may be reached there.
            upward = room != "top" and TOP_LEVEL.match(included) and included not in RUNTIME
            if room in ("logging", "calls") and included in RUNTIME:
                upward = True
            if refused or upward:
                found.append(f"{path.relative_to(source_dir)} includes {included}")
    return found


def main() -> int:
    source_dir = pathlib.Path(sys.argv[1])
    found = violations(source_dir)
    for line in found:
        print(line)
    if not found:
        checked = sum(1 for _ in (source_dir / "src" / "service").rglob("*.[ch]pp"))
        print(f"{checked} files of src/service keep to their layers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
