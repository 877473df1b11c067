#!/usr/bin/env bash
# scripts/setup with stub dpkg-query and apt-get on PATH: one package reported
# missing, with and without a policy-rc.d already in place. The script must end
# with status 0, install exactly the missing package, and leave a policy it
# found as it was (and remove only one it made).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
setup="${WF_SOURCE_DIR:-$here/../..}/scripts/setup"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# dpkg-query -W -f=FORMAT PKG...: every package is installed but the one named
# in STUB_MISSING, which it does not know (as for a package never installed).
status=0
for pkg in "${@:3}"; do
  if [[ $pkg == "${STUB_MISSING:-}" ]]; then
    echo "dpkg-query: no packages found matching $pkg" >&2; status=1
  else
    echo "ii  $pkg"
  fi
done
exit $status
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_LOG"
# The policy must be in place while packages install.
if [[ $1 == install || " $* " == *" install "* ]]; then
  [[ -x $WF_POLICY_RC_D ]] || echo "no-policy-during-install" >>"$STUB_LOG"
fi
exit 0
STUB
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"

run_case() {  # name, pre-existing policy (0/1), missing package
  local name=$1 existing=$2 missing=$3
  local log="$work/$name.log" policy="$work/$name-policy-rc.d"
  : >"$log"
  if ((existing)); then printf '#!/bin/sh\nexit 0\n' >"$policy"; chmod +x "$policy"; fi
  local status=0
  PATH="$work/bin:$PATH" STUB_MISSING=$missing STUB_LOG=$log WF_POLICY_RC_D=$policy \
    bash "$setup" >"$work/$name.out" 2>&1 || status=$?
  [[ $status -eq 0 ]] || fail "$name: exit status $status: $(cat "$work/$name.out")"
  if [[ -n $missing ]]; then
    grep -q "^update" "$log" || fail "$name: no apt-get update"
    grep -Eq "^install .*(^| )$missing\$" "$log" || fail "$name: install call was: $(grep install "$log" || echo none)"
    grep -q "no-policy-during-install" "$log" && fail "$name: no policy-rc.d while installing"
  else
    [[ -s $log ]] && fail "$name: apt-get called with nothing missing: $(cat "$log")"
  fi
  if ((existing)); then
    [[ $(cat "$policy") == $'#!/bin/sh\nexit 0' ]] || fail "$name: the existing policy-rc.d was changed"
  else
    [[ -e $policy ]] && fail "$name: the policy-rc.d it made was left behind"
  fi
  return 0
}

run_case missing-no-policy 0 libssl-dev
run_case missing-existing-policy 1 libssl-dev
run_case nothing-missing 0 ""

if ((failures)); then
  echo "$failures failed" >&2
  exit 1
fi
echo "setup script: all cases passed"
