#!/usr/bin/env bash
# Test hosts in network namespaces, joined by a bridge that lives in a
# namespace of its own, so nothing is added to the machine's own network.
#
#   scripts/netns-hosts.sh up NAME COUNT   creates NAME-h1 .. NAME-hCOUNT and NAME-br;
#                                          host i has eth0 with 10.77.0.i/24, lo up
#                                          and a 224.0.0.0/4 route on eth0
#   scripts/netns-hosts.sh down NAME       removes every namespace of NAME
#   scripts/netns-hosts.sh exec NAME I CMD...  runs CMD on host I
#
# NAME should be unique per test run (for example wf-$$) so that tests can
# run side by side. Needs root.
set -euo pipefail

usage() { echo "usage: $0 up NAME COUNT | down NAME | exec NAME INDEX CMD..." >&2; exit 2; }

[[ $# -ge 2 ]] || usage
action=$1 name=$2
[[ $name =~ ^[A-Za-z0-9_.-]{1,20}$ ]] || { echo "netns-hosts: bad name '$name'" >&2; exit 2; }

down() {
  local ns
  for ns in $(ip netns list | awk '{print $1}'); do
    if [[ $ns == "$name-br" || $ns =~ ^$name-h[0-9]+$ ]]; then
      # Killing what still runs inside lets the namespace go away at once.
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

case $action in
  up)
    [[ $# -eq 3 && $3 =~ ^[0-9]+$ && $3 -ge 1 && $3 -le 200 ]] || usage
    count=$3
    trap 'down' ERR
    ip netns add "$name-br"
    ip -n "$name-br" link set lo up
    ip -n "$name-br" link add br0 type bridge
    ip -n "$name-br" link set br0 up
    for ((i = 1; i <= count; i++)); do
      host="$name-h$i"
      ip netns add "$host"
      ip -n "$host" link set lo up
      # Create the pair inside the host namespace, then move the far end to
      # the bridge's namespace: no interface ever appears in ours.
      ip -n "$host" link add eth0 type veth peer name "p$i"
      ip -n "$host" link set "p$i" netns "$name-br"
      ip -n "$name-br" link set "p$i" master br0
      ip -n "$name-br" link set "p$i" up
      ip -n "$host" addr add "10.77.0.$i/24" dev eth0
      ip -n "$host" link set eth0 up
      ip -n "$host" route add 224.0.0.0/4 dev eth0
    done
    # Wait until every host's link has carrier and its address is usable.
    for ((i = 1; i <= count; i++)); do
      for _ in $(seq 1 100); do
        state=$(ip -n "$name-h$i" -o link show eth0)
        if [[ $state == *LOWER_UP* && $state == *"state UP"* ]] &&
           ! ip -n "$name-h$i" -o addr show dev eth0 | grep -q tentative; then
          break
        fi
        sleep 0.05
      done
    done
    ;;
  down)
    down
    ;;
  exec)
    [[ $# -ge 4 && $3 =~ ^[0-9]+$ ]] || usage
    index=$3
    shift 3
    exec ip netns exec "$name-h$index" "$@"
    ;;
  *) usage ;;
esac
