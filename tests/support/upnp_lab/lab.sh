#!/bin/sh
# A home network in three network namespaces for the UPnP tests:
#   PREFIX-lan (192.168.77.2) -- PREFIX-gw (192.168.77.1 | OUTSIDE) -- PREFIX-wan (OUTSIDE+1)
# with forwarding and an nftables ruleset in the gateway that
# miniupnpd-nftables fills. Only this machine's namespaces are involved.
#   lab.sh up PREFIX OUTSIDE_ADDRESS   (e.g. 11.0.0.1; wan gets 11.0.0.2)
#   lab.sh down PREFIX
set -eu
action=$1
prefix=$2

if [ "$action" = down ]; then
  for role in lan gw wan; do ip netns del "$prefix-$role" 2>/dev/null || true; done
  exit 0
fi

outside=$3
wan_address="${outside%.*}.$(( ${outside##*.} + 1 ))"
for role in lan gw wan; do ip netns add "$prefix-$role"; done
ip link add l0 netns "$prefix-lan" type veth peer name gl0 netns "$prefix-gw"
ip link add w0 netns "$prefix-wan" type veth peer name gw0 netns "$prefix-gw"

ip -n "$prefix-lan" addr add 192.168.77.2/24 dev l0
ip -n "$prefix-gw" addr add 192.168.77.1/24 dev gl0
ip -n "$prefix-gw" addr add "$outside/24" dev gw0
ip -n "$prefix-wan" addr add "$wan_address/24" dev w0
for role in lan gw wan; do ip -n "$prefix-$role" link set lo up; done
ip -n "$prefix-lan" link set l0 up
ip -n "$prefix-gw" link set gl0 up
ip -n "$prefix-gw" link set gw0 up
ip -n "$prefix-wan" link set w0 up
ip -n "$prefix-lan" route add default via 192.168.77.1
# The SSDP search goes to a multicast group: it needs a route out of the LAN side.
ip -n "$prefix-gw" route add 239.0.0.0/8 dev gl0
ip netns exec "$prefix-gw" sysctl -q -w net.ipv4.ip_forward=1

ip netns exec "$prefix-gw" nft -f - <<NFT
table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "gl0" accept
    jump miniupnpd
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "gw0" masquerade
  }
}
NFT
