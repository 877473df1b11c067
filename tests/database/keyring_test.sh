#!/usr/bin/env bash
# Runs the Secret Service tests of the store against a real keyring daemon on a
# private session bus, in a throw-away home folder (works as root, no display).
# Usage: keyring_test.sh <database_unit_tests binary>
set -euo pipefail

binary=$1
prompter="$(cd "$(dirname "$0")" && pwd)/unanswered_prompter.py"
work=$(mktemp -d /tmp/wf-keyring-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state"
export XDG_CONFIG_HOME="$work/home/.config"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

failed=0
# run_phase <mode> <gtest filter> <daemon command> [<helper>]: runs the
# filtered tests on a private session bus where <daemon command> has started
# the keyring daemon, and <helper> (a program that prints "ready" once it is)
# runs beside it. Both end with the bus.
run_phase() {
  local mode=$1 filter=$2 daemon=$3 helper=${4:-}
  rm -rf "$HOME/.local/share/keyrings"
  set +e
  WF_KEYRING_TEST=$mode WF_HELPER=$helper WF_HELPER_OUT="$work/helper" dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$('"$daemon"')"
    if [[ -n $WF_HELPER ]]; then
      "$WF_HELPER" >"$WF_HELPER_OUT" &
      for _ in $(seq 300); do grep -qx ready "$WF_HELPER_OUT" && break; sleep 0.1; done
      grep -qx ready "$WF_HELPER_OUT"
    fi
    exec "$0" --gtest_filter="$1"
  ' "$binary" "$filter" 2>&1 | tee "$work/output"
  local status=${PIPESTATUS[0]}
  set -e
  # A run in which the tests were skipped or matched nothing proves nothing.
  if grep -q "SKIPPED" "$work/output" || ! grep -q "^\[       OK \]" "$work/output"; then
    echo "keyring_test.sh: the $mode tests did not run" >&2
    status=1
  fi
  ((status == 0)) || failed=1
}

# A fresh login keyring, unlocked with a throw-away password.
run_phase unlocked "SecretServiceKeyring.*" \
  'printf "%s" wf-test-only | gnome-keyring-daemon --unlock --components=secrets'
# A login keyring that the test locks once the key is in it.
run_phase locked "SecretServiceLocked.*" \
  'printf "%s" wf-test-only | gnome-keyring-daemon --unlock --components=secrets'
# A login keyring that the daemon, restarted, loads from disk locked.
run_phase loaded-locked "SecretServiceLoadedLocked.*" \
  'printf "%s" wf-test-only | gnome-keyring-daemon --unlock --components=secrets'
# The daemon running, but no keyring unlocked or created.
run_phase no-collection "SecretServiceWithoutCollection.*" \
  'gnome-keyring-daemon --start --components=secrets'
# A login keyring that the test locks, whose unlock prompt nobody answers.
# The prompt given up stays with the daemon (dismissing a prompt on screen
# ends this keyring daemon), so each test has a daemon of its own.
for test in StartUpGivesUpAPromptNobodyAnswers KeyRemovalGivesUpAPromptNobodyAnswers; do
  run_phase unanswered "SecretServiceUnanswered.$test" \
    'printf "%s" wf-test-only | gnome-keyring-daemon --unlock --components=secrets' "$prompter"
done
exit "$failed"
