#!/bin/sh
# Runs a test binary with extra host names resolving to 127.0.0.1: /etc/hosts is replaced by
# HOSTS_FILE inside a private mount namespace, so nothing outside the test sees it. Without the
# rights for that, the binary runs as it is and its tests that need the names skip.
# Usage: with_test_hosts.sh HOSTS_FILE BINARY [ARGS...]
hosts="$1"; shift
if unshare -m true 2>/dev/null; then
  exec unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
fi
exec "$@"
