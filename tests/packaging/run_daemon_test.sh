#!/bin/bash
# scripts/run-daemon.sh changes nothing of the host behind the user's back:
# without a resolvconf provider it explains what DNS will do and installs
# none unless asked; it refuses to take the control socket from the packaged
# daemon unless told to. Runs a copy of the script in a scratch tree whose
# dependency installation, build and daemon are stand-ins, with stand-in
# systemctl, apt-get, getent and groupadd first on the PATH, and checks what
# each case called and printed.
# Arguments: the source tree.
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

mkdir -p "$scratch/tree/scripts" "$scratch/tree/build-daemon/src" "$scratch/bin"
cp "$source_dir/scripts/run-daemon.sh" "$scratch/tree/scripts/"
calls=$scratch/calls
stub() {
  printf '#!/bin/bash\necho "%s $*" >>%q\n%s\n' "$2" "$calls" "${3:-exit 0}" >"$1"
  chmod +x "$1"
}
stub "$scratch/tree/scripts/install-deps.sh" install-deps
stub "$scratch/tree/scripts/build.sh" build
stub "$scratch/tree/build-daemon/src/kestrune-service" daemon
stub "$scratch/bin/apt-get" apt-get
stub "$scratch/bin/groupadd" groupadd
stub "$scratch/bin/getent" getent
# systemctl is-active UNIT: active when UNIT is in $ACTIVE_UNITS.
stub "$scratch/bin/systemctl" systemctl '[[ " $ACTIVE_UNITS " == *" ${@: -1} "* ]]'
# No resolvconf anywhere on this PATH: the stand-ins, then the system's
# programs without any resolvconf (the host never has one).
! command -v resolvconf >/dev/null || { echo "this host has a resolvconf; the test needs a host without"; exit 1; }
path=$scratch/bin:/usr/bin:/bin:/usr/sbin:/sbin

# label | ACTIVE_UNITS | more environment | arguments | exit status | called (in order) | printed (a fragment)
cases=(
  "no provider: a notice, nothing installed||||0|install-deps build getent daemon|no resolvconf provider"
  "says first what it will do||||0|install-deps build getent daemon|WITHOUT the packaged unit's sandbox"
  "no provider, install asked||KESTRUNE_INSTALL_RESOLVCONF=1||0|install-deps apt-get build getent daemon|installing Debian's resolvconf"
  "packaged socket active: refused|kestrune-service.socket|||1||the packaged daemon serves /run/orvanel.socket (kestrune-service.socket is active)"
  "packaged service active: refused|kestrune-service.service|||1||Stop it first"
  "active, --replace-socket|kestrune-service.socket||--replace-socket --log-level debug|0|install-deps build getent daemon|no resolvconf provider"
  "active, KESTRUNE_REPLACE_SOCKET=1|kestrune-service.socket|KESTRUNE_REPLACE_SOCKET=1||0|install-deps build getent daemon|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r label active environment arguments want_status want_calls want_text <<<"$entry"
  : >"$calls"
  read -r -a args <<<"$arguments"
  output=$(env -i PATH="$path" HOME=/root ACTIVE_UNITS="$active" $environment \
    bash "$scratch/tree/scripts/run-daemon.sh" "${args[@]}" 2>&1)
  status=$?
  called=$(awk '$1 != "systemctl" { print $1 }' "$calls" | xargs)
  problems=()
  [[ $status == "$want_status" ]] || problems+=("exit $status, not $want_status")
  [[ $called == "$want_calls" ]] || problems+=("called '$called', not '$want_calls'")
  [[ $output == *"$want_text"* ]] || problems+=("output lacks '$want_text'")
  grep -q '^apt-get .*resolvconf' "$calls" && [[ $environment != *INSTALL_RESOLVCONF* ]] && problems+=("resolvconf installed unasked")
  if [[ $want_calls == *daemon* && ${#args[@]} -gt 0 ]]; then
    passed=$(sed -n 's/^daemon //p' "$calls")
    [[ $passed == "--log-level debug" ]] || problems+=("the daemon got '$passed'")
  fi
  if ((${#problems[@]})); then
    printf 'FAIL: %s: %s\n%s\n' "$label" "${problems[*]}" "$output"
    failures=$((failures + 1))
  else
    echo "ok: $label"
  fi
done

# Before anything else: it must run as root, on Debian. Nothing is installed,
# built or run otherwise.
not_ok() {
  printf 'FAIL: %s\n%s\n' "$1" "$2"
  failures=$((failures + 1))
}
chmod 755 "$scratch"
: >"$calls"
output=$(setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH="$path" \
  bash "$scratch/tree/scripts/run-daemon.sh" 2>&1)
status=$?
if [[ $status == 1 && $output == *"run this as root"* && ! -s $calls ]]; then
  echo "ok: not root: refused before anything is done"
else
  not_ok "not root: exit $status, calls '$(xargs <"$calls")'" "$output"
fi
printf 'ID=fedora\nNAME="Fedora Linux"\n' >"$scratch/os-release"
: >"$calls"
output=$(unshare --mount --propagation private bash -c 'mount --bind "$1" /etc/os-release && shift && exec "$@"' \
  bind "$scratch/os-release" env -i PATH="$path" bash "$scratch/tree/scripts/run-daemon.sh" 2>&1)
status=$?
if [[ $status == 1 && $output == *"made for Debian 12"* && ! -s $calls ]]; then
  echo "ok: not Debian: refused before anything is done"
else
  not_ok "not Debian: exit $status, calls '$(xargs <"$calls")'" "$output"
fi
exit $((failures > 0))
