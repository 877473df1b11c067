#!/usr/bin/env bash
# Runs the Secret Service tests of the store against a real keyring daemon on a
# private session bus, in a throw-away home folder (works as root, no display).
# Usage: keyring_test.sh <database_unit_tests binary>
set -euo pipefail

binary=$1
work=$(mktemp -d /tmp/wf-keyring-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state"
export XDG_CONFIG_HOME="$work/home/.config"
export WF_KEYRING_TEST=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

# Inside the private bus: start the daemon with a fresh login keyring unlocked
# by a throw-away password, then run the tests. The daemon ends with the bus.
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "%s" "wf-test-only" | gnome-keyring-daemon --unlock --components=secrets)"
  exec "$0" --gtest_filter="SecretServiceKeyring.*"
' "$binary" 2>&1 | tee "$work/output"
status=${PIPESTATUS[0]}
# A run in which the tests were skipped or matched nothing proves nothing.
if grep -q "SKIPPED" "$work/output" || ! grep -q "^\[       OK \]" "$work/output"; then
  echo "keyring_test.sh: the Secret Service tests did not run" >&2
  exit 1
fi
exit "$status"
