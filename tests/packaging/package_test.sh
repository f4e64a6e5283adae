#!/bin/bash
# Builds the .deb the Debian way (dpkg-buildpackage on debian/, in a copy of
# the tree), twice, and checks that the two are the same bytes, then what the
# package holds and declares. Leaves it as <build>/packaging/kestrune-service.deb
# for the guest install test.
# Arguments: the build directory.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
out=$build/packaging/deb
rm -rf "$out"
mkdir -p "$out"

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# The tree as git knows it (working copies of its files, taken once), built
# where the build directory is, twice at the same path. ccache, when there, turns the
# second compile into look-ups: what the comparison checks is what the
# packaging adds (dates, order, compression, stripping, build ids).
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) >"$out/tree.tar"
copy_tree() {
  rm -rf "$out/src"
  mkdir -p "$out/src/kestrune-service"
  tar -C "$out/src/kestrune-service" -xf "$out/tree.tar"
}
build_package() {
  local round=$1
  copy_tree
  local launcher=()
  # debhelper gives the build a HOME of its own: the cache is named.
  command -v ccache >/dev/null && launcher=(CMAKE_CXX_COMPILER_LAUNCHER=ccache "CCACHE_DIR=$(ccache -k cache_dir)")
  (cd "$out/src/kestrune-service" && env "${launcher[@]}" DEB_BUILD_OPTIONS=nocheck \
    dpkg-buildpackage -us -uc -b >"$out/build-$round.log" 2>&1) || { tail -60 "$out/build-$round.log"; fail "dpkg-buildpackage failed"; }
  mkdir -p "$out/$round"
  mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out/$round/"
}
start=$SECONDS
build_package first
build_package second
echo "dpkg-buildpackage: two builds in $((SECONDS - start)) s"
debs=("$out"/first/kestrune-service_*_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || fail "dpkg-buildpackage made no .deb"
dbgsyms=("$out"/first/kestrune-service-dbgsym_*_*.deb)
[[ -f ${dbgsyms[0]} ]] || fail "no -dbgsym package beside it: $(ls "$out/first")"
for made in "$out"/first/*.deb; do
  cmp -s "$made" "$out/second/$(basename "$made")" ||
    fail "$(basename "$made") differs between two builds of the same tree"
done
echo "reproducible: $(cd "$out/first" && ls *.deb | xargs) are the same bytes in both builds"
rm -rf "$out/src" "$out/tree.tar"
cp "$deb" "$build/packaging/kestrune-service.deb"

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
echo "$contents"
for entry in \
  "-rwxr-xr-x root/root ./usr/sbin/kestrune-service" \
  "-rwxr-xr-x root/root ./usr/bin/kestrunectl" \
  "-rw-r--r-- root/root ./lib/systemd/system/kestrune-service.service" \
  "-rw-r--r-- root/root ./lib/systemd/system/kestrune-service.socket" \
  "-rw-r--r-- root/root ./usr/share/man/man8/kestrune-service.8.gz" \
  "-rw-r--r-- root/root ./usr/lib/sysusers.d/kestrune.conf" \
  "-rw-r--r-- root/root ./usr/lib/tmpfiles.d/kestrune-service.conf" \
  "-rw-r--r-- root/root ./usr/share/doc/kestrune-service/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/kestrune-service/changelog.gz" \
  "-rw-r--r-- root/root ./usr/share/doc/kestrune-service/README.md.gz"; do
  grep -qxF -- "$entry" <<<"$contents" || fail "missing: $entry"
done
if grep -qE '/(tests?|include)/|\.a$|gtest|gmock' <<<"$contents"; then fail "test or build files in the package"; fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kestrune-service ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$(sed -n 's/^kestrune-service (\(.*\)).*/\1/p;q' "$source_dir/debian/changelog")" ]] ||
  fail "Version $(field Version) is not the changelog's"
depends=$(field Depends)
echo "Depends: $depends"
for dependency in "iproute2" "libgrpc++" "libprotobuf" "libnftables1" "libc6"; do
  [[ $depends == *"$dependency"* ]] || fail "Depends lacks $dependency"
done
# A desktop with systemd-resolved alone gets no second resolver manager.
[[ $depends != *resolv* ]] || fail "Depends names a resolver: $depends"
recommends=$(field Recommends)
echo "Recommends: $recommends"
[[ $recommends == *wireguard-go* ]] || fail "Recommends lacks wireguard-go"
[[ $recommends == *"resolvconf | openresolv | systemd-resolved"* ]] || fail "Recommends lacks the resolvers"
dpkg-deb -I "$deb" postinst | grep -q 'systemd-sysusers kestrune.conf' || fail "postinst does not create the group"
dpkg-deb -I "$deb" postinst | grep -q 'groupadd --system kestrune' || fail "postinst has no groupadd fallback"

# Stripped executables (lintian's unstripped-binary-or-object).
dpkg-deb -x "$deb" "$out/root"
for program in usr/sbin/kestrune-service usr/bin/kestrunectl; do
  file_type=$(LC_ALL=C readelf -S "$out/root/$program" | grep -c '\.debug_' || true)
  ((file_type == 0)) || fail "$program carries debug sections"
done
# Hardened as Debian builds a root daemon (dpkg-buildflags with every
# hardening feature): position-independent, RELRO with BIND_NOW, the stack
# protector and _FORTIFY_SOURCE's checked functions.
for program in usr/sbin/kestrune-service usr/bin/kestrunectl; do
    elf=$out/root/$program
    header=$(LC_ALL=C readelf -h "$elf")
    grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "$program is not position-independent"
    dynamic=$(LC_ALL=C readelf -d "$elf")
    grep -Eq '\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "$program: no BIND_NOW (FLAGS_1 NOW)"
    grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "$program: no FLAGS_1 PIE"
    LC_ALL=C readelf -lW "$elf" | grep -q 'GNU_RELRO' || fail "$program: no RELRO segment"
    symbols=$(LC_ALL=C readelf --dyn-syms -W "$elf" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
    grep -qx '__stack_chk_fail' <<<"$symbols" || fail "$program: no stack protector (__stack_chk_fail)"
    checked=$(grep -E '^__[a-z_]+_chk$' <<<"$symbols" | grep -vx '__stack_chk_fail' | xargs)
    [[ -n $checked ]] || fail "$program: no _FORTIFY_SOURCE function (__*_chk)"
    echo "$program: PIE, RELRO, BIND_NOW, stack protector, fortified: $checked"
  done


# The manual pages render without a warning from man (lintian's
# manpage-has-errors-from-man).
command -v man >/dev/null || fail "man is not installed (scripts/install-deps.sh installs man-db)"
for page in "$out"/root/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
done

[[ $(zcat "$out/root/usr/share/doc/kestrune-service/changelog.gz" | head -1) == "kestrune-service ("* ]] ||
  fail "changelog.gz is not a Debian changelog"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# The maintainer scripts follow Debian's systemd helpers: enable and start
# the socket on install, restart on upgrade, stop on remove, clean on purge.
postinst=$(dpkg-deb -I "$deb" postinst)
prerm=$(dpkg-deb -I "$deb" prerm)
postrm=$(dpkg-deb -I "$deb" postrm)
# debhelper's parts (dh_installsystemd, dh_installtmpfiles), each once,
# enable the socket alone; the package's own parts start the socket,
# restart a running daemon on an upgrade, and stop both on removal.
[[ $(grep -c 'Automatically added by dh_installtmpfiles' <<<"$postinst") == 1 ]] ||
  fail "postinst: debhelper's parts are not there once"
grep -q "deb-systemd-helper enable 'kestrune-service.socket'" <<<"$postinst" || fail "postinst does not enable the socket"
grep -q 'deb-systemd-invoke start kestrune-service.socket' <<<"$postinst" || fail "postinst does not start the socket"
grep -q 'deb-systemd-invoke restart kestrune-service.service' <<<"$postinst" ||
  fail "postinst does not restart the daemon on an upgrade"
! grep -q "deb-systemd-invoke .*_dh_action" <<<"$postinst" || fail "debhelper starts a unit as well"
grep -q 'deb-systemd-invoke stop kestrune-service.service kestrune-service.socket' <<<"$prerm" || fail "prerm does not stop"
# Nothing stops the daemon before an upgrade: a stopped one would not be
# restarted after it.
! dpkg-deb -I "$deb" preinst 2>/dev/null | grep -q 'deb-systemd-invoke stop' || fail "preinst stops the units"
grep -q "deb-systemd-helper purge 'kestrune-service.service' 'kestrune-service.socket'" <<<"$postrm" ||
  fail "postrm does not forget the units on purge"
grep -q 'rm -rf /var/log/orvanel-service /run/kestrune-service' <<<"$postrm" || fail "postrm purge leaves the logs"

# The units as the manager reads them: no complaint from systemd-analyze
# verify but that the program is not installed on this machine (the guest
# test verifies the installed units).
units=$out/root/lib/systemd/system
verify=$(systemd-analyze verify --man=no "$units/kestrune-service.socket" "$units/kestrune-service.service" 2>&1 |
  grep -v 'Command /usr/sbin/kestrune-service is not executable' || true)
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"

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
CapabilityBoundingSet=~CAP_(CHOWN|FSETID|SETFCAP) RestrictAddressFamilies=~AF_NETLINK
RestrictAddressFamilies=~AF_UNIX RestrictAddressFamilies=~AF_(INET|INET6) CapabilityBoundingSet=~CAP_NET_ADMIN ProcSubset=
PrivateNetwork= PrivateUsers= DeviceAllow= IPAddressDeny= UMask=""".split())
failed = {name for name, check in checks.items() if check["set"] is False}
assert failed <= known, "checks that fail now: %s" % sorted(failed - known)
for name in ("PrivateDevices=", "ProtectKernelTunables=", "PrivateMounts="):
    assert checks[name]["set"] is True, checks[name]
acl = checks["DeviceAllow="]["description"].split(": ", 1)[-1].split()
assert sorted(acl) == ["/dev/net/tun:rw", "char-rtc:r"], acl
print("sandbox: device ACL %s, %d checks fail as before" % (" ".join(acl), len(failed)))
PY
score=$(systemd-analyze security --offline=true --no-pager "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
echo "systemd-analyze security: $score"
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.2) }' || fail "exposure $score, more than 2.2"
# Writable: only what the daemon and its children write, never the whole of
# /run; of /proc/sys only the one setting.
writable=$(sed -n 's/^ReadWritePaths=//p' "$unit" | xargs -n1 | sed 's/^-//' | sort | xargs)
[[ $writable == "/etc/resolv.conf /proc/sys/net/ipv4/conf/all/src_valid_mark /run/resolvconf /run/wireguard" ]] ||
  fail "ReadWritePaths: $writable"
grep -qx 'ProtectKernelTunables=yes' "$unit" || fail "the unit does not protect the kernel's tunables"
grep -qx 'ReadOnlyPaths=/run' "$unit" || fail "the unit does not make /run read-only"

# The socket the manager creates and hands over.
socket_unit=$out/root/lib/systemd/system/kestrune-service.socket
for line in ListenStream=/run/orvanel.socket SocketMode=0660 SocketGroup=kestrune; do
  grep -qx "$line" "$socket_unit" || fail "the socket unit lacks $line"
done
grep -qx 'Type=notify' "$unit" || fail "the service does not report readiness"
grep -qx 'Requires=kestrune-service.socket' "$unit" || fail "the service does not require its socket"

# lintian, where installed (it pulls in many packages, so CI may leave it
# out): no tag at all, pedantic notes included, but the one about the missing
# init script: the daemon is socket-activated and Type=notify, which a
# System V script cannot give (README, "Install").
if command -v lintian >/dev/null; then
  tags=$(lintian --pedantic -I -E --tag-display-limit 0 "$out"/first/*.changes 2>"$out/lintian.err") || true
  echo "lintian: ${tags:-no tags}"
  others=$(grep -Ev '^$|package-supports-alternative-init-but-no-init.d-script|systemd-service-file-missing-init-script|missing-init-script' <<<"$tags" || true)
  [[ -z $others ]] || fail "lintian: $others"
else
  echo "lintian: not installed, skipped"
fi
