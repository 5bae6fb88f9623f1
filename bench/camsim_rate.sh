#!/usr/bin/env bash
# camsim's sending rate: `zqgev camsim` with its default options (batch,
# prefetch) sends 1024x1024 Mono8 blocks in 8192-byte packets as fast as it
# can (--fps 100000) over a veth pair with MTU 9000 between two fresh network
# namespaces, to
#   drop   a UDP socket that is never read (the kernel drops what does not
#          fit its buffer): camsim alone
#   grab   zqgev grab --iface of the same build (resend on, losses allowed):
#          camsim against our receiver
# One row a zqgev binary and receiver: frames, camsim's wall seconds, MB/s of
# payload, frames per second, and for grab the frames it got complete.  Give
# several binaries (e.g. a build before a change and after) to compare them
# in one run.  Needs root and python3 (the dropping receiver).
#
#   bench/camsim_rate.sh ZQGEV... [--frames N] [--receivers "drop grab"]
#                        [--camsim-args "..."]
set -u
frames=2000
receivers="drop grab"
extra=""
bins=()
while [ $# -gt 0 ]; do
	case "$1" in
	--frames) frames=$2; shift 2 ;;
	--receivers) receivers=$2; shift 2 ;;
	--camsim-args) extra=$2; shift 2 ;;
	-*) echo "bench/camsim_rate.sh: unknown option $1" >&2; exit 2 ;;
	*) bins+=("$1"); shift ;;
	esac
done
[ ${#bins[@]} -gt 0 ] || { echo "usage: bench/camsim_rate.sh ZQGEV... [--frames N]" >&2; exit 2; }
for b in "${bins[@]}"; do
	[ -x "$b" ] || { echo "bench/camsim_rate.sh: $b is not executable" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "bench/camsim_rate.sh: needs root (namespaces)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "bench/camsim_rate.sh: needs python3" >&2; exit 1; }

. "$(dirname "$0")/../tests/tools/netns.sh"
work=$(mktemp -d)
netns_names zqr
ip netns add "$cam" && netns_veth 10.81.0 9000 || {
	echo "bench/camsim_rate.sh: cannot set up the namespaces and the veth pair" >&2
	exit 1
}
width=1024 height=1024 packet=8192 port=50010
bytes=$((width * height))

now() { date +%s.%N; }

# camsim's wall time for the frames, into $work/seconds.
send() { # zqgev
	local t0 t1
	t0=$(now)
	# shellcheck disable=SC2086
	ip netns exec "$cam" "$1" camsim --host-ip 10.81.0.1 --camera-ip 10.81.0.2 \
		--port $port --width $width --height $height --packet-size $packet \
		--fps 100000 --frames "$frames" --no-progress $extra >"$work/camsim.log" 2>&1 ||
		{ cat "$work/camsim.log" >&2; return 1; }
	t1=$(now)
	awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >"$work/seconds"
}

printf "%-40s %-5s %7s %8s %8s %8s %9s\n" zqgev receiver frames seconds "MB/s" "fps" complete
for b in "${bins[@]}"; do
	for r in $receivers; do
		got=-
		case $r in
		drop)
			ip netns exec "$host" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.81.0.1", int(sys.argv[1])))
print("bound", flush=True)
time.sleep(3600)' $port >"$work/sink.log" 2>&1 &
			sink=$!
			pids+=("$sink")
			for _ in $(seq 50); do grep -q bound "$work/sink.log" && break; sleep 0.1; done
			send "$b" || exit 1
			kill "$sink"
			wait "$sink" 2>/dev/null
			;;
		grab)
			ip netns exec "$host" "$b" grab --iface "${ns}v0" --camera-ip 10.81.0.2 \
				--port $port --width $width --height $height --pixel-format Mono8 \
				--packet-size $packet --frames "$frames" --allow-loss "$frames" \
				--stall 10 --no-save --no-progress >"$work/grab.log" 2>&1 &
			grab=$!
			pids+=("$grab")
			for _ in $(seq 50); do grep -q "^zqgev grab: slot" "$work/grab.log" && break; sleep 0.1; done
			send "$b" || exit 1
			kill -INT "$grab" 2>/dev/null
			wait "$grab" 2>/dev/null
			got=$(sed -nE 's/^\| Frames complete +\| +([0-9]+) .*/\1/p' "$work/grab.log")
			;;
		*) echo "bench/camsim_rate.sh: unknown receiver $r" >&2; exit 2 ;;
		esac
		s=$(cat "$work/seconds")
		awk -v b="$b" -v r="$r" -v f="$frames" -v s="$s" -v n=$bytes -v got="${got:-?}" \
			'BEGIN { printf "%-40s %-5s %7d %8.2f %8.0f %8.0f %9s\n", b, r, f, s,
				 f * n / s / 1e6, f / s, got }'
	done
done
