#!/bin/bash
# Builds the .deb with CPack and checks what it holds and declares. Leaves it
# as <build>/packaging/kestrune-service.deb for the guest install test.
# Arguments: the build directory.
set -euo pipefail
build=$1
out=$build/packaging/deb
rm -rf "$out"
mkdir -p "$out"
cd "$build"
cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
debs=("$out"/kestrune-service_*_amd64.deb)
deb=${debs[0]}
[[ -f $deb ]] || { echo "FAIL: cpack made no .deb" >&2; exit 1; }
cp "$deb" "$build/packaging/kestrune-service.deb"

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
echo "$contents"
for entry in \
  "-rwxr-xr-x root/root ./usr/sbin/kestrune-service" \
  "-rwxr-xr-x root/root ./usr/bin/kestrunectl" \
  "-rw-r--r-- root/root ./lib/systemd/system/kestrune-service.service" \
  "-rw-r--r-- root/root ./usr/lib/sysusers.d/kestrune.conf" \
  "-rw-r--r-- root/root ./usr/lib/tmpfiles.d/kestrune-service.conf" \
  "-rw-r--r-- root/root ./usr/share/doc/kestrune-service/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/kestrune-service/changelog.gz"; do
  grep -qxF -- "$entry" <<<"$contents" || fail "missing: $entry"
done
if grep -qE '/(tests?|include)/|\.a$|gtest|gmock' <<<"$contents"; then fail "test or build files in the package"; fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kestrune-service ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$(sed -n 's/^kestrune-service (\(.*\)).*/\1/p;q' "$(dirname "$0")/../../packaging/debian/changelog")" ]] ||
  fail "Version $(field Version) is not the changelog's"
depends=$(field Depends)
echo "Depends: $depends"
for dependency in "iproute2" "resolvconf | openresolv | systemd-resolved" "libgrpc++" "libprotobuf" "libc6"; do
  [[ $depends == *"$dependency"* ]] || fail "Depends lacks $dependency"
done
recommends=$(field Recommends)
echo "Recommends: $recommends"
[[ $recommends == *wireguard-go* ]] || fail "Recommends lacks wireguard-go"
dpkg-deb -I "$deb" postinst | grep -q 'systemd-sysusers kestrune.conf' || fail "postinst does not create the group"
dpkg-deb -I "$deb" postinst | grep -q 'groupadd --system kestrune' || fail "postinst has no groupadd fallback"

# Stripped executables (lintian's unstripped-binary-or-object).
dpkg-deb -x "$deb" "$out/root"
for program in usr/sbin/kestrune-service usr/bin/kestrunectl; do
  file_type=$(LC_ALL=C readelf -S "$out/root/$program" | grep -c '\.debug_' || true)
  ((file_type == 0)) || fail "$program carries debug sections"
done
[[ $(zcat "$out/root/usr/share/doc/kestrune-service/changelog.gz" | head -1) == "kestrune-service ("* ]] ||
  fail "changelog.gz is not a Debian changelog"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# The unit's sandbox as systemd rates it: /dev/net/tun (wireguard-go's
# device) is the one device it adds to the private /dev, and no check fails
# that failed before it was added.
unit=$out/root/lib/systemd/system/kestrune-service.service
systemd-analyze security --offline=true --json=short --no-pager "$unit" >"$out/security.json" ||
  fail "systemd-analyze security cannot read the unit"
python3 - "$out/security.json" <<'PY' || fail "the unit's sandbox changed"
import json, sys
checks = {check["name"]: check for check in json.load(open(sys.argv[1]))}
known = set("""SystemCallFilter=~@privileged RootDirectory=/RootImage= User=/DynamicUser= AmbientCapabilities=
PrivateMounts= CapabilityBoundingSet=~CAP_(CHOWN|FSETID|SETFCAP) ProtectKernelTunables= RestrictAddressFamilies=~AF_NETLINK
RestrictAddressFamilies=~AF_UNIX RestrictAddressFamilies=~AF_(INET|INET6) CapabilityBoundingSet=~CAP_NET_ADMIN ProcSubset=
PrivateNetwork= PrivateUsers= DeviceAllow= IPAddressDeny= UMask=""".split())
failed = {name for name, check in checks.items() if check["set"] is False}
assert failed <= known, "checks that fail now: %s" % sorted(failed - known)
assert checks["PrivateDevices="]["set"] is True, checks["PrivateDevices="]
acl = checks["DeviceAllow="]["description"].split(": ", 1)[-1].split()
assert sorted(acl) == ["/dev/net/tun:rw", "char-rtc:r"], acl
print("sandbox: device ACL %s, %d checks fail as before" % (" ".join(acl), len(failed)))
PY
