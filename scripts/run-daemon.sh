#!/usr/bin/env bash
# Installs what is missing, builds, makes sure the socket group exists and
# runs the daemon in the foreground. Extra arguments go to the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The daemon hands DNS settings to resolvconf; install Debian's when the
# host has no resolvconf of its own (openresolv or systemd-resolved's).
if ! command -v resolvconf >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends resolvconf
fi
scripts/build.sh
# As a package install would: a system group for the socket's users.
getent group kestrune >/dev/null || groupadd --system kestrune
exec build/src/kestrune-service "$@"
