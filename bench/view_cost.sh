#!/usr/bin/env bash
# What the live view costs the grab: camsim (1024x1024 Mono8, 8164-byte
# packets, MTU 9000) in a camera namespace streams over a veth pair to
# `zqgev grab --iface` in the host namespace, received three ways, each
# repeated, interleaved:
#   none   no --serve
#   serve  --serve, no page open
#   page   --serve with the page open in headless Chromium (a picture per
#          camera as fast as the browser takes them, the plots each second)
# Each run's figure is the grab process's CPU seconds (all its threads,
# /proc/PID/task/*/schedstat) per GB received on the host's end of the veth pair, over
# a steady window that starts once the page is open.  Prints a table and
# the ratios page/none and serve/none.  Needs root, network namespaces and,
# for "page", chromium, chromedriver and python3-selenium.
#
#   bench/view_cost.sh BUILD_DIR [--fps N] [--seconds S] [--repeat R]
#                      [--preview-fps P] [--prefetch K] [--perf DIR]
#                      [--against OTHER_BUILD_DIR]
# --against: also the page with another build's zqgev ("page-b", beside
# the others in the same run): before and after a change, in one run.
# --perf DIR: `perf record -g` of the grab in each mode's first run, into
# DIR/MODE.data (look with perf report -i DIR/page.data --no-children).
set -u
build=${1:?usage: bench/view_cost.sh BUILD_DIR [--fps N] [--seconds S] [--repeat R]}
shift
fps=300 seconds=8 repeat=3 preview=10 prefetch=0 perf_dir="" against=""
while [ $# -gt 0 ]; do
	case "$1" in
	--fps) fps=$2; shift 2 ;;
	--seconds) seconds=$2; shift 2 ;;
	--repeat) repeat=$2; shift 2 ;;
	--preview-fps) preview=$2; shift 2 ;;
	--prefetch) prefetch=$2; shift 2 ;;
	--perf) perf_dir=$2; shift 2 ;;
	--against) against=$2; shift 2 ;;
	*) echo "bench/view_cost.sh: unknown option $1" >&2; exit 2 ;;
	esac
done
zqgev=$build/tools/zqgev
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$zqgev" ] || { echo "bench/view_cost.sh: $zqgev is not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "bench/view_cost.sh: needs root (namespaces, packet sockets)" >&2; exit 1; }
. "$here/../tests/tools/netns.sh"
work=$(mktemp -d)
netns_names zqvb
ip netns add "$cam" && netns_veth 10.80.0 9000 || {
	echo "bench/view_cost.sh: cannot set up the namespaces and the veth pair" >&2
	exit 1
}
width=1024 height=1024 packet=$((8192 - 36))
# Nanoseconds on a CPU of all the process's threads (schedstat: finer than
# the 10 ms ticks of /proc/PID/stat).
proc_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
rx_bytes() { ip netns exec "$host" cat "/sys/class/net/${ns}v0/statistics/rx_bytes"; }

# Waits until FILE has a line matching RE (or PID has ended); prints it.
wait_line() { # file re pid seconds
	local i
	for ((i = 0; i < $4 * 20; i++)); do
		grep -Em1 "$2" "$1" 2>/dev/null && return 0
		kill -0 "$3" 2>/dev/null || return 1
		sleep 0.05
	done
	return 1
}

ip netns exec "$cam" "$zqgev" camsim --host-ip 10.80.0.1 --camera-ip 10.80.0.2 \
	--width $width --height $height --packet-size $packet --fps "$fps" --frames 0 \
	--batch 16 --prefetch "$prefetch" --no-progress >"$work/camsim.log" 2>&1 &
pids+=($!)

run() { # mode rep
	local mode=$1 log=$work/grab.$1.$2.log serve=() page=""
	local bin=$zqgev
	[ "$mode" = page-b ] && bin=$against/tools/zqgev
	[ "$mode" = none ] || serve=(--serve 127.0.0.1:0 --preview-fps "$preview")
	ip netns exec "$host" "$bin" grab --iface "${ns}v0" --camera-ip 10.80.0.2 \
		--width $width --height $height --pixel-format Mono8 --packet-size $packet \
		--frames 0 --no-save --no-progress --stall 30 "${serve[@]}" >"$log" 2>&1 &
	local grab=$!
	if [ "$mode" != none ]; then
		local url
		url=$(wait_line "$log" 'serving http' $grab 30 | grep -o 'http://[^ ]*') ||
			{ cat "$log"; echo "bench/view_cost.sh: no serving line" >&2; return 1; }
		if [ "$mode" = page ] || [ "$mode" = page-b ]; then
			ip netns exec "$host" /usr/bin/python3 "$here/view_page.py" "$url" \
				>"$work/page.log" 2>&1 &
			page=$!
			wait_line "$work/page.log" '^page open' $page 60 >/dev/null ||
				{ cat "$work/page.log"; echo "bench/view_cost.sh: the page did not open" >&2; return 1; }
		fi
	fi
	sleep 2 # past the start: the pool's first touch, the page's first requests
	local t0 b0 t1 b1
	t0=$(proc_ns $grab) b0=$(rx_bytes)
	if [ -n "$perf_dir" ] && [ "$2" = 1 ]; then
		mkdir -p "$perf_dir"
		perf record -q -g -p $grab -o "$perf_dir/$mode.data" -- sleep "$seconds" \
			>/dev/null 2>&1
	else
		sleep "$seconds"
	fi
	t1=$(proc_ns $grab) b1=$(rx_bytes)
	[ -n "$page" ] && { kill $page; wait $page 2>/dev/null; }
	kill -INT $grab
	wait $grab
	awk -v t=$((t1 - t0)) -v b=$((b1 - b0)) -v m="$mode" -v s="$seconds" \
		'BEGIN { printf "%-6s %8.3f GB/s %8.4f CPU s/GB\n", m, b / s / 1e9, t / 1e9 / (b / 1e9) }'
}

printf '%-6s %13s %17s\n' mode "on the wire" "grab's CPU"
for ((r = 1; r <= repeat; r++)); do
	for mode in none serve page ${against:+page-b}; do
		run $mode $r | tee -a "$work/results" || exit 1
	done
done
echo
median() { # mode: the median CPU s/GB of its runs
	grep "^$1 " "$work/results" | awk '{print $4}' | sort -n |
		awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
none=$(median none) serve=$(median serve) page=$(median page)
awk -v n="$none" -v s="$serve" -v p="$page" 'BEGIN {
	printf "medians: none %.3f, serve %.3f, page %.3f CPU s/GB\n", n, s, p
	printf "serve/none %.3fx, page/none %.3fx (target page/none <= 1.05x)\n", s / n, p / n
}'
if [ -n "$against" ]; then
	b=$(median page-b)
	awk -v n="$none" -v b="$b" -v a="$against" \
		'BEGIN { printf "page-b (%s) %.3f CPU s/GB, page-b/none %.3fx\n", a, b, b / n }'
fi
