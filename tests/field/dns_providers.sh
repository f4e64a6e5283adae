#!/bin/bash
# The daemon against each DNS provider a desktop may have: Debian's three
# programs named resolvconf (Debian's resolvconf, openresolv, and
# systemd-resolved's resolvectl, which acts as resolvconf when called by that
# name); systemd-resolved over D-Bus, where the daemon finds no resolvconf
# command; and no provider at all. For each, kestrunectl creates an interface
# per case (DNS servers and search domains, servers only, ...); the
# provider's own tool must show exactly those for the interface, and nothing
# once the interface is removed. Prints a table provider x case -> pass/fail
# and fails when any cell failed.
# Arguments: the kestrune-service and kestrunectl executables.
set -euo pipefail
source "$KESTRUNE_VM_LIB/fixture.sh"
daemon=$1
ctl=$2
providers=(resolvconf openresolv systemd-resolved resolved-dbus none)
ifname=wg-dns
results=/tmp/dns-results
# The daemon's PATH where it must find no resolvconf (which is in /usr/sbin).
no_resolvconf_path=/usr/local/bin:/usr/bin:/bin
no_provider="DNS error: no resolvconf command, and systemd-resolved does not answer on the system bus"

# Each case: its name, the tunnel's AllowedIPs, the DNS line of the file
# (none: no DNS line), then what the provider must hold: the servers, the
# domains, and for systemd-resolved over D-Bus whether the link is a default
# route for lookups ("-": not asked). An expected "refused: <text>" instead
# of the servers means the create must fail with that text.
# systemd-resolved's resolvconf turns -x into the routing domain "~." (every
# lookup prefers this link), which is its way of saying "exclusive"; the
# daemon says the same to resolved over D-Bus.
split=198.51.100.2/32
full="0.0.0.0/0, ::/0"
cases_of() {
  case $1 in
    resolved-dbus) printf '%s\n' \
      "split, servers+domains|$split|192.0.2.53, 2001:db8::53, kestrune.test, corp.kestrune.test|192.0.2.53 2001:db8::53|kestrune.test corp.kestrune.test|no" \
      "split, servers only|$split|192.0.2.54|192.0.2.54|~.|yes" \
      "full, servers+domains|$full|192.0.2.55, kestrune.test|192.0.2.55|kestrune.test|yes" \
      "full, servers only|$full|192.0.2.56|192.0.2.56|~.|yes" \
      "no DNS|$split|none|||-" ;;
    none) printf '%s\n' \
      "no DNS|$split|none|||-" \
      "servers only|$split|192.0.2.54|refused: $no_provider||-" ;;
    *) printf '%s\n' \
      "servers+domains|$split|192.0.2.53, 2001:db8::53, kestrune.test, corp.kestrune.test|192.0.2.53 2001:db8::53|kestrune.test corp.kestrune.test|-" \
      "servers only (-x)|$split|192.0.2.54|192.0.2.54|$(exclusive_domain "$1")|-" ;;
  esac
}
exclusive_domain() { [[ $1 == systemd-resolved ]] && echo "~." || echo ""; }

# resolvectl's word on the interface: "Link 5 (wg-dns): 192.0.2.53
# 2001:db8::53" gives "192.0.2.53 2001:db8::53"; an unknown link: nothing.
resolved_link() {
  (resolvectl "$1" "$ifname" 2>/dev/null || true) | sed -n "s/^Link [0-9]* ($ifname):[ ]*//p" | xargs
}

# What the provider holds for the interface, read with its own tool, as
# "servers=<list>;domains=<list>" (empty lists when it holds nothing).
held_by() {
  local provider=$1 servers='' domains='' text
  case $provider in
    resolvconf)
      text=$(cat "/run/resolvconf/interface/$ifname" 2>/dev/null || true) ;;
    openresolv)
      text=$(resolvconf -l "$ifname" 2>/dev/null || true) ;;
    systemd-resolved | resolved-dbus)
      servers=$(resolved_link dns) domains=$(resolved_link domain)
      printf 'servers=%s;domains=%s' "$servers" "$domains"
      return ;;
    none) printf 'servers=;domains='; return ;;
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
    systemd-resolved | resolved-dbus) listed=$(resolvectl dns 2>/dev/null || true); [[ $listed != *"($ifname)"* ]] ;;
    none) true ;;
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
    systemd-resolved | resolved-dbus)
      local root=$KESTRUNE_VM_RESOLVED
      [[ $1 == resolved-dbus ]] || mount --bind "$root/usr/bin/resolvectl" /usr/sbin/resolvconf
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
      bus_pid=$(dbus-daemon --config-file=/tmp/system-bus.conf --fork --nopidfile --print-pid) ||
        fail "dbus-daemon did not start"
      install -d -o systemd-resolve -g systemd-resolve /run/systemd/resolve
      "$root/lib/systemd/systemd-resolved" >/tmp/resolved.out 2>&1 &
      resolved_pid=$!
      local tries
      for tries in $(seq 300); do
        resolvectl status >/dev/null 2>&1 && break
        sleep 0.1
      done
      resolvectl status >/dev/null 2>&1 || { cat /tmp/resolved.out; fail "systemd-resolved did not come up"; }
      ;;
    none) ;;
  esac
}

# The provider's programs that outlive its mount namespace: the next
# provider must not find this one's bus or resolver.
remove_provider() {
  [[ -n ${resolved_pid:-} ]] && kill "$resolved_pid" 2>/dev/null && wait "$resolved_pid" 2>/dev/null
  [[ -n ${bus_pid:-} ]] && kill "$bus_pid" 2>/dev/null
  rm -f /run/dbus/system_bus_socket
  return 0
}

# The daemon as the provider needs it: where it must use D-Bus or nothing,
# there is no resolvconf on its PATH; with no provider, no system bus either.
start_daemon() {
  local provider=$1 log=$2
  case $provider in
    resolved-dbus) PATH=$no_resolvconf_path exec "$daemon" --log-level debug --log-dir "$log" ;;
    none) PATH=$no_resolvconf_path DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/kestrune-vm-no-bus \
      exec "$daemon" --log-level debug --log-dir "$log" ;;
    *) exec "$daemon" --log-level debug --log-dir "$log" ;;
  esac
}

# One provider, every case; writes "<provider>|<case>|pass|fail" lines.
run_provider() {
  local provider=$1
  install_provider "$provider"
  if [[ $provider == resolved-dbus || $provider == none ]]; then
    ! PATH=$no_resolvconf_path command -v resolvconf >/dev/null || fail "$provider: resolvconf on $no_resolvconf_path"
  fi
  local log=/tmp/daemon-$provider
  start_daemon "$provider" "$log" >"$log.out" 2>&1 &
  local pid=$! tries
  # The daemon of the provider before left its socket file: only the start
  # line says that this one listens.
  serving() { grep -q 'started, listening on socket' "$log.out"; }
  for tries in $(seq 300); do serving && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  serving || { cat "$log.out"; fail "$provider: the daemon does not listen"; }

  local key peer entry name allowed dns servers domains default_route verdict held dns_line rules_before out
  key=$(wg genkey)
  peer=$(wg genkey | wg pubkey)
  while IFS='|' read -r -u 3 name allowed dns servers domains default_route; do
    verdict=pass
    dns_line="DNS = $dns"
    [[ $dns != none ]] || dns_line=""
    cat >/tmp/work/dns.conf <<CONF
[Interface]
PrivateKey = $key
Address = 198.51.100.1/24
$dns_line

[Peer]
PublicKey = $peer
AllowedIPs = $allowed
CONF
    rules_before=$(ip rule show; ip -6 rule show)
    if [[ $servers == "refused: "* ]]; then
      # Refused at the DNS step: its text, and nothing of the tunnel left.
      if out=$("$ctl" up /tmp/work/dns.conf --name "$ifname" 2>&1); then
        echo "$provider, $name: up succeeded, expected it refused"; verdict=fail
      elif [[ $out != *"${servers#refused: }"* ]]; then
        echo "$provider, $name: up refused with '$out', expected '${servers#refused: }'"; verdict=fail
      elif ip link show "$ifname" >/dev/null 2>&1 || [[ $(ip rule show; ip -6 rule show) != "$rules_before" ]]; then
        echo "$provider, $name: the refused up left its link or rules"; verdict=fail
      fi
    elif ! "$ctl" up /tmp/work/dns.conf --name "$ifname"; then
      echo "$provider, $name: up failed"; verdict=fail
    else
      held=$(held_by "$provider")
      if [[ $held != "servers=$servers;domains=$domains" ]]; then
        echo "$provider, $name: holds '$held', expected 'servers=$servers;domains=$domains'"; verdict=fail
      fi
      if [[ $default_route != - && $(resolved_link default-route) != "$default_route" ]]; then
        echo "$provider, $name: default route '$(resolved_link default-route)', expected '$default_route'"; verdict=fail
      fi
      if [[ $dns != none && $("$ctl" list) != *"yes ($(recorded_provider "$provider"))"* ]]; then
        echo "$provider, $name: kestrunectl list does not name the provider: $("$ctl" list)"; verdict=fail
      fi
      if ! "$ctl" down "$ifname"; then
        echo "$provider, $name: down failed"; verdict=fail
      else
        held=$(held_by "$provider")
        if [[ $held != "servers=;domains=" ]] || ! forgotten_by "$provider"; then
          echo "$provider, $name: still holds '$held' after down"; verdict=fail
        fi
        if [[ $(ip rule show; ip -6 rule show) != "$rules_before" ]]; then
          echo "$provider, $name: rules after down differ from before up"; verdict=fail
        fi
      fi
    fi
    [[ $verdict == pass ]] || { echo "---- daemon log ($provider)"; tail -n 40 "$log.out"; }
    ip link delete "$ifname" 2>/dev/null || true
    echo "$provider|$name|$verdict" >>"$results"
  done 3< <(cases_of "$provider")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  remove_provider
}

# The provider the daemon records for a tunnel with DNS, as kestrunectl shows it.
recorded_provider() { [[ $1 == resolved-dbus ]] && echo systemd-resolved || echo resolvconf; }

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
printf '%-18s %-24s %s\n' provider case result
failed=0
while IFS='|' read -r provider name verdict; do
  printf '%-18s %-24s %s\n' "$provider" "$name" "$verdict"
  [[ $verdict == pass ]] || failed=1
done <"$results"
for provider in "${providers[@]}"; do
  grep -q "^$provider|" "$results" || { echo "$provider: no result"; failed=1; }
done
((!failed)) || fail "a provider did not hold what the daemon gave it"
echo "every provider held what the daemon gave it, and nothing after removal"
