#!/bin/bash
# The daemon against each of Debian's three programs named resolvconf:
# Debian's resolvconf, openresolv, and systemd-resolved's resolvectl (which
# acts as resolvconf when called by that name). For each, kestrunectl creates
# an interface with DNS servers and search domains, then one with servers only
# (the daemon adds -x then); the provider's own tool must show exactly those
# for the interface, and nothing once the interface is removed. Prints a table
# provider x case -> pass/fail and fails when any cell failed.
# Arguments: the kestrune-service and kestrunectl executables.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"
daemon=$1
ctl=$2
providers=(resolvconf openresolv systemd-resolved)
ifname=wg-dns
results=/tmp/dns-results

# Each case: its name, the DNS line of the file, the servers and domains the
# provider must hold. systemd-resolved's resolvconf turns -x into the routing
# domain "~." (every lookup prefers this link), which is its way of saying
# "exclusive".
cases=(
  "servers+domains|192.0.2.53, 2001:db8::53, kestrune.test, corp.kestrune.test|192.0.2.53 2001:db8::53|kestrune.test corp.kestrune.test"
  "servers only (-x)|192.0.2.54|192.0.2.54|"
)
exclusive_domain() { [[ $1 == systemd-resolved ]] && echo "~." || echo ""; }

# What the provider holds for the interface, read with its own tool, as
# "servers=<list>;domains=<list>" (empty lists when it holds nothing).
held_by() {
  local provider=$1 servers='' domains='' text
  case $provider in
    resolvconf)
      text=$(cat "/run/resolvconf/interface/$ifname" 2>/dev/null || true) ;;
    openresolv)
      text=$(resolvconf -l "$ifname" 2>/dev/null || true) ;;
    systemd-resolved)
      # "Link 5 (wg-dns): 192.0.2.53 2001:db8::53"; an unknown link: nothing.
      servers=$( (resolvectl dns "$ifname" 2>/dev/null || true) | sed -n "s/^Link [0-9]* ($ifname):[ ]*//p" | xargs)
      domains=$( (resolvectl domain "$ifname" 2>/dev/null || true) | sed -n "s/^Link [0-9]* ($ifname):[ ]*//p" | xargs)
      printf 'servers=%s;domains=%s' "$servers" "$domains"
      return ;;
  esac
  servers=$(awk '$1 == "nameserver" { print $2 }' <<<"$text" | xargs)
  domains=$(awk '$1 == "search" || $1 == "domain" { for (i = 2; i <= NF; i++) print $i }' <<<"$text" | xargs)
  printf 'servers=%s;domains=%s' "$servers" "$domains"
}

# The provider's record of the interface is gone altogether (not merely empty).
forgotten_by() {
  local provider=$1 listed
  case $provider in
    resolvconf) [[ ! -e /run/resolvconf/interface/$ifname ]] ;;
    openresolv) listed=$(resolvconf -i 2>/dev/null || true); [[ " $listed " != *" $ifname "* ]] ;;
    systemd-resolved) listed=$(resolvectl dns 2>/dev/null || true); [[ $listed != *"($ifname)"* ]] ;;
  esac
}

# Puts the provider in place of Debian's resolvconf; runs in a mount namespace
# of its own, so the bind mounts end with it.
install_provider() {
  case $1 in
    resolvconf) ;;
    openresolv)
      mount --bind "$KESTRUNE_VM_OPENRESOLV/sbin/resolvconf" /usr/sbin/resolvconf
      mount --bind "$KESTRUNE_VM_OPENRESOLV/lib/resolvconf" /lib/resolvconf
      mount -t tmpfs tmpfs /run/resolvconf
      ;;
    systemd-resolved)
      local root=$KESTRUNE_VM_RESOLVED
      mount --bind "$root/usr/bin/resolvectl" /usr/sbin/resolvconf
      mkdir -p /tmp/resolved-bin && ln -sfn "$root/usr/bin/resolvectl" /tmp/resolved-bin/resolvectl
      export PATH=/tmp/resolved-bin:$PATH
      getent passwd systemd-resolve >/dev/null || systemd-sysusers "$root/usr/lib/sysusers.d/systemd-resolve.conf"
      # A system bus of the guest's dbus with resolved's own bus policy.
      mkdir -p /run/dbus
      cat >/tmp/system-bus.conf <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/system.conf</include>
  <includedir>$root/usr/share/dbus-1/system.d</includedir>
</busconfig>
CONF
      dbus-daemon --config-file=/tmp/system-bus.conf --fork --nopidfile || fail "dbus-daemon did not start"
      install -d -o systemd-resolve -g systemd-resolve /run/systemd/resolve
      "$root/lib/systemd/systemd-resolved" >/tmp/resolved.out 2>&1 &
      local tries
      for tries in $(seq 300); do
        resolvectl status >/dev/null 2>&1 && break
        sleep 0.1
      done
      resolvectl status >/dev/null 2>&1 || { cat /tmp/resolved.out; fail "systemd-resolved did not come up"; }
      ;;
  esac
}

# One provider, every case; writes "<provider>|<case>|pass|fail" lines.
run_provider() {
  local provider=$1
  install_provider "$provider"
  local log=/tmp/daemon-$provider
  "$daemon" --log-level debug --log-dir "$log" >"$log.out" 2>&1 &
  local pid=$! tries
  for tries in $(seq 200); do [[ -S /var/run/orvanel.socket ]] && break; sleep 0.1; done
  [[ -S /var/run/orvanel.socket ]] || { cat "$log.out"; fail "$provider: the daemon made no socket"; }

  local key peer entry name dns servers domains verdict held
  key=$(wg genkey)
  peer=$(wg genkey | wg pubkey)
  for entry in "${cases[@]}"; do
    IFS='|' read -r name dns servers domains <<<"$entry"
    [[ -n $domains ]] || domains=$(exclusive_domain "$provider")
    verdict=pass
    cat >/tmp/work/dns.conf <<CONF
[Interface]
PrivateKey = $key
Address = 198.51.100.1/24
DNS = $dns

[Peer]
PublicKey = $peer
AllowedIPs = 198.51.100.2/32
CONF
    if ! "$ctl" up /tmp/work/dns.conf --name "$ifname"; then
      echo "$provider, $name: up failed"; verdict=fail
    else
      held=$(held_by "$provider")
      if [[ $held != "servers=$servers;domains=$domains" ]]; then
        echo "$provider, $name: holds '$held', expected 'servers=$servers;domains=$domains'"; verdict=fail
      fi
      if ! "$ctl" down "$ifname"; then
        echo "$provider, $name: down failed"; verdict=fail
      else
        held=$(held_by "$provider")
        if [[ $held != "servers=;domains=" ]] || ! forgotten_by "$provider"; then
          echo "$provider, $name: still holds '$held' after down"; verdict=fail
        fi
      fi
    fi
    [[ $verdict == pass ]] || { echo "---- daemon log ($provider)"; tail -n 40 "$log.out"; }
    ip link delete "$ifname" 2>/dev/null || true
    echo "$provider|$name|$verdict" >>"$results"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

if [[ ${1:-} == --provider ]]; then
  shift
  provider=$1 daemon=$2 ctl=$3
  run_provider "$provider"
  exit 0
fi

: >"$results"
for provider in "${providers[@]}"; do
  echo "---- provider $provider"
  unshare --mount --propagation private -- bash "$0" --provider "$provider" "$daemon" "$ctl" ||
    echo "$provider|(set-up)|fail" >>"$results"
done

echo
printf '%-18s %-20s %s\n' provider case result
failed=0
while IFS='|' read -r provider name verdict; do
  printf '%-18s %-20s %s\n' "$provider" "$name" "$verdict"
  [[ $verdict == pass ]] || failed=1
done <"$results"
for provider in "${providers[@]}"; do
  grep -q "^$provider|" "$results" || { echo "$provider: no result"; failed=1; }
done
((!failed)) || fail "a provider did not hold what the daemon gave it"
echo "every provider held what the daemon gave it, and nothing after removal"
