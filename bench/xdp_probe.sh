#!/usr/bin/env bash
# Would AF_XDP beat the packet ring for the user-space receiver?  Aravis's
# fake camera streams over a veth pair (namespaces of its own) to
# bench/xdp_probe, which receives with a TPACKET_V3 ring (as zqgev grab
# --iface does) or with an AF_XDP socket in copy mode (an XDP program on
# the host's veth end sends the stream port's packets to it), each doing
# the same per-packet work (touch: the GVSP header read; copy: the payload
# copied as the module would).  Prints the receiver's CPU seconds per GB
# of each, and the machine's softirq seconds per GB.
#
# An AF_XDP frame is one page here, so the packets must fit into 4096
# bytes less the XDP headroom, and native XDP on veth takes MTUs up to
# about 3500: 3400-byte packets on MTU 3500, the same for both.
# (8192-byte packets need multi-buffer AF_XDP, which Debian 12's libxdp
# 1.3 and its 6.1 headers do not offer.)
# Needs root, clang, libxdp-dev, libbpf-dev, aravis-tools and a build
# with tests/tools/aravis_ctl.
#
#   bench/xdp_probe.sh BUILD_DIR [--seconds S] [--fps F]
set -u
build=${1:?usage: bench/xdp_probe.sh BUILD_DIR [--seconds S] [--fps F]}
shift
seconds=5 fps=4000 packet=3400 mtu=3500 width=1024 height=1024 port=50010
while [ $# -gt 0 ]; do
	case "$1" in
	--seconds) seconds=$2; shift 2 ;;
	--fps) fps=$2; shift 2 ;;
	*) echo "bench/xdp_probe.sh: unknown option $1" >&2; exit 2 ;;
	esac
done
here=$(cd "$(dirname "$0")" && pwd)
ctl=$build/tests/tools/aravis_ctl
fake=${ARV_FAKE_CAMERA:-arv-fake-gv-camera-0.8}
[ -x "$ctl" ] || { echo "bench/xdp_probe.sh: $ctl is not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "bench/xdp_probe.sh: needs root" >&2; exit 1; }
work=$(mktemp -d)
clang -O2 -g -target bpf -I/usr/include/"$(gcc -dumpmachine)" -DSTREAM_PORT=$port \
	-c "$here/xdp_stream.bpf.c" -o "$work/xdp_stream.o" &&
	cc -O2 -o "$work/xdp_probe" "$here/xdp_probe.c" -lxdp -lbpf || {
	echo "bench/xdp_probe.sh: cannot build the probe (clang, libxdp-dev, libbpf-dev)" >&2
	exit 1
}
ns=zqx$$
cam=${ns}c host=${ns}h
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
	for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
	ip netns del "$cam" 2>/dev/null
	ip netns del "$host" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$cam" && ip netns add "$host" &&
	ip link add "${ns}v0" netns "$host" type veth peer name "${ns}v1" netns "$cam" &&
	ip -n "$host" link set "${ns}v0" mtu $mtu && ip -n "$cam" link set "${ns}v1" mtu $mtu &&
	ip -n "$host" addr add 10.79.0.1/24 dev "${ns}v0" &&
	ip -n "$cam" addr add 10.79.0.2/24 dev "${ns}v1" &&
	ip -n "$host" link set lo up && ip -n "$cam" link set lo up &&
	ip -n "$host" link set "${ns}v0" up && ip -n "$cam" link set "${ns}v1" up || exit 1
softirq_ticks() { awk '/^cpu /{print $8}' /proc/stat; }
hz=$(getconf CLK_TCK)

ip netns exec "$cam" "$fake" -i 10.79.0.2 >"$work/fake.log" 2>&1 &
pids+=($!)
sleep 0.5
ip netns exec "$host" "$ctl" control 10.79.0.2 10.79.0.1 $port $width $height "$fps" $packet \
	>"$work/ctl.log" 2>&1 &
pids+=($!)
for i in $(seq 50); do grep -q "^started" "$work/ctl.log" && break; sleep 0.1; done
grep -q "^started" "$work/ctl.log" || { cat "$work/ctl.log"; exit 1; }

printf "%-12s %10s %8s %9s %12s\n" receiver packets "GB/s" "CPU s/GB" "softirq s/GB"
for mode in ring xdp; do
	for work_kind in touch copy; do
		s0=$(softirq_ticks)
		out=$( { TIMEFORMAT="%U %S"; time ip netns exec "$host" "$work/xdp_probe" $mode \
			"${ns}v0" "$seconds" $work_kind "$work/xdp_stream.o" 2>"$work/probe.err"; } 2>&1)
		s1=$(softirq_ticks)
		echo "$out" | awk -v r="$mode-$work_kind" -v t="$seconds" -v si=$((s1 - s0)) -v hz="$hz" '
			/^packets/ { p = $2; b = $4 }
			/^[0-9.]+ [0-9.]+$/ { cpu = $1 + $2 }
			END { gb = b / 1e9; if (gb == 0) { printf "%-12s no packets\n", r; exit }
				printf "%-12s %10d %8.3f %9.3f %12.3f\n", r, p, gb / t, cpu / gb, si / hz / gb }'
		grep -v "^xdp mode" "$work/probe.err" >&2
		grep "^xdp mode" "$work/probe.err" | sed 's/^/  /'
	done
done
