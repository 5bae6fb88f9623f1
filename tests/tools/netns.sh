# Sourced (bash) by the scripts that run a camera and a receiver over a real
# link: two fresh network namespaces, the camera's and the host's, joined by
# a veth pair.
#
#   netns_names PREFIX   sets ns=PREFIX$$, cam=${ns}c, host=${ns}h and an
#                        empty pids array; netns_cleanup as the EXIT trap
#   netns_veth NET [MTU] creates $host (the caller has made $cam), the pair
#                        ${ns}v0 in $host with NET.1/24 and ${ns}v1 in $cam
#                        with NET.2/24, optionally of MTU bytes; loopback and
#                        both ends up; non-zero when any step fails
#   netns_cleanup        ends the processes in pids, removes both
#                        namespaces and the directory $work (when set)
#   netns_test PREFIX NET [MTU]
#                        all of it for a test: skipped (exit 77) without
#                        root, namespaces or the veth pair
#   wait_for FILE RE PID waits until FILE has a line matching RE (grep),
#                        while PID lives; non-zero once it has ended

netns_names() {
	ns=$1$$
	cam=${ns}c host=${ns}h
	pids=()
	trap netns_cleanup EXIT
}

netns_cleanup() {
	local p
	for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null; done
	for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2>/dev/null; done
	ip netns del "$cam" 2>/dev/null
	ip netns del "$host" 2>/dev/null
	[ -z "${work:-}" ] || rm -rf "$work"
}

netns_test() {
	netns_names "$1"
	if [ "$(id -u)" -ne 0 ] || ! ip netns add "$cam" 2>/dev/null; then
		echo "skipped: needs root and network namespaces"
		exit 77
	fi
	netns_veth "$2" ${3:+"$3"} || {
		echo "skipped: cannot set up the veth pair"
		exit 77
	}
}

netns_veth() {
	local net=$1 mtu=${2:-}
	ip netns add "$host" &&
		ip link add "${ns}v0" netns "$host" type veth peer name "${ns}v1" netns "$cam" &&
		if [ -n "$mtu" ]; then
			ip -n "$host" link set "${ns}v0" mtu "$mtu" &&
				ip -n "$cam" link set "${ns}v1" mtu "$mtu"
		fi &&
		ip -n "$host" addr add "$net.1/24" dev "${ns}v0" &&
		ip -n "$cam" addr add "$net.2/24" dev "${ns}v1" &&
		ip -n "$host" link set lo up && ip -n "$cam" link set lo up &&
		ip -n "$host" link set "${ns}v0" up && ip -n "$cam" link set "${ns}v1" up
}

wait_for() {
	while ! grep -q -- "$2" "$1" 2>/dev/null; do
		kill -0 "$3" 2>/dev/null || return 1
		sleep 0.05
	done
}

# grab's line once its slot runs and its receive ring takes packets: camsim
# may start.
wait_for_grab() { # log pid
	wait_for "$1" "^zqgev grab: slot " "$2" || {
		cat "$1"
		echo "FAILED: the grab did not start"
		exit 1
	}
}
