#!/usr/bin/env bash
# Builds the .deb and prints what the distribution's checkers think of it:
# lintian's tags and the unit's exposure score from systemd-analyze. Reports
# figures; CI's pass/fail checks are the package test (ctest -L package) and
# the guest install test. lintian is not in install-deps.sh (it pulls in
# about 130 packages): `apt-get install --no-install-recommends lintian`.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${BUILD_DIR:-build}/packaging/check
rm -rf "$out"
mkdir -p "$out/kestrune-service"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -C "$out/kestrune-service" -xf -
(cd "$out/kestrune-service" && dpkg-buildpackage -us -uc -b >../build.log 2>&1) || { tail -40 "$out/build.log"; exit 1; }
deb=$(ls "$out"/kestrune-service_*_amd64.deb)
echo "package: $deb"

if command -v lintian >/dev/null; then
  echo "lintian:"
  lintian --pedantic -I -E --tag-display-limit 0 "$deb" 2>/dev/null | sed 's/^/  /' || true
  errors=$(lintian "$deb" 2>/dev/null | grep -c '^E:' || true)
  echo "lintian errors: $errors"
else
  echo "lintian: not installed"
fi

if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no packaging/kestrune-service.socket packaging/kestrune-service.service 2>&1 | grep -v 'Command /usr/sbin/kestrune-service is not executable' | sed 's/^/verify: /' || true
  systemd-analyze security --offline=true --no-pager packaging/kestrune-service.service | tail -1
else
  echo "systemd-analyze: not installed"
fi
