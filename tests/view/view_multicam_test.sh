#!/usr/bin/env bash
# The view of a grab of several cameras over a real link: two camsim GigE
# Vision devices of different sizes in a camera namespace stream over a
# veth pair to one `zqgev grab --iface --camera A --camera B --serve` in
# the host namespace, where headless Chromium opens the page: each picture
# must be its own camera's; the second camera is then killed mid-stream and
# must show as lost while the first goes on.  A recording started and
# stopped from the page holds both cameras' frames.  Needs root (namespaces,
# CAP_NET_RAW); skipped (77) without.
#   view_multicam_test.sh ZQGEV FRAME_CHECK SCREENSHOT_DIR
set -u
zqgev=$1 check=$2 shots=$3
here=$(dirname "$0")
p=zqvm$$
H=${p}h B=${p}b
work=$(mktemp -d)
pids=()
cleanup() {
	for x in "${pids[@]}"; do kill "$x" 2>/dev/null; done
	for x in "${pids[@]}"; do wait "$x" 2>/dev/null; done
	for k in 1 2; do ip netns del ${p}c$k 2>/dev/null; done
	ip netns del $H 2>/dev/null
	ip netns del $B 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
if [ "$(id -u)" -ne 0 ] || ! ip netns add $H 2>/dev/null; then
	echo "skipped: needs root and network namespaces"
	exit 77
fi
# Each camera in a namespace of its own (a GigE Vision device answers on
# port 3956 of its host), joined to the host's by a bridge, as by a switch.
net=10.76.0
setup() {
	ip netns add $B && ip -n $B link add br0 type bridge && ip -n $B link set br0 up &&
		ip link add hv netns $H type veth peer name bh netns $B &&
		ip -n $H addr add $net.1/24 dev hv && ip -n $H link set hv up &&
		ip -n $H link set lo up &&
		ip -n $B link set bh master br0 && ip -n $B link set bh up || return 1
	for k in 1 2; do
		ip netns add ${p}c$k &&
			ip link add cv netns ${p}c$k type veth peer name b$k netns $B &&
			ip -n ${p}c$k addr add $net.1$k/24 dev cv && ip -n ${p}c$k link set cv up &&
			ip -n ${p}c$k link set lo up &&
			ip -n $B link set b$k master br0 && ip -n $B link set b$k up || return 1
	done
}
setup || {
	echo "skipped: cannot set up the namespaces and the bridge"
	exit 77
}
wait_for() { # file re pid
	while ! grep -q -- "$2" "$1" 2>/dev/null; do
		kill -0 "$3" 2>/dev/null || return 1
		sleep 0.05
	done
}
start_camsim() { # k width height
	ip netns exec ${p}c$1 "$zqgev" camsim --gvcp-device --camera-ip $net.1$1 \
		--serial CAMSIM0$1 --width "$2" --height "$3" --fps 30 --no-progress \
		>"$work/cam$1.log" 2>&1 &
	pids+=("$!")
	wait_for "$work/cam$1.log" "GigE Vision device" "$!" || {
		cat "$work/cam$1.log"
		echo "FAILED: camsim $1 did not start"
		exit 1
	}
}
start_camsim 1 640 480
start_camsim 2 320 240
second=${pids[-1]}

ip netns exec $H /usr/bin/python3 "$here/view_browser_test.py" --zqgev "$zqgev" \
	--check "$check" --out "$shots" --name multicam --geometry 640x480 --geometry 320x240 \
	--kill-pid "$second" --kill-camera 1 --record "$work/recordings" -- \
	grab --iface hv --camera $net.11 --camera $net.12 --frames 0 --no-save \
	--no-progress --stall 5 --serve 127.0.0.1:0 --record "$work/recordings"
