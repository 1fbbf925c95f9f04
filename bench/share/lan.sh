# Sourced by the nearby benchmarks: network namespaces joined by a bridge in a namespace of its
# own, so that no broadcast leaves this machine (needs root).
#   lan_make PREFIX SUBNET NS...  makes the bridge's namespace (PREFIX) and each NS, the n-th at
#                                 SUBNET.n/24 on its end of a veth pair, loopback up in each;
#   lan_del                       removes them (the caller's exit trap calls it).
# Interface names are "v" and "p" before a namespace's name: keep names under 14 characters.
lan_namespaces=()
lan_make() {
  local sw=$1 subnet=$2 host=1 ns
  shift 2
  lan_namespaces+=("$sw" "$@")
  for ns in "$sw" "$@"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
  for ns in "$@"; do
    ip link add "v$ns" netns "$ns" type veth peer name "p$ns" netns "$sw"
    ip -n "$sw" link set "p$ns" master br0
    ip -n "$sw" link set "p$ns" up
    ip -n "$ns" addr add "$subnet.$host/24" dev "v$ns"
    ip -n "$ns" link set "v$ns" up
    host=$((host + 1))
  done
}
lan_del() {
  local ns
  for ns in "${lan_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}
