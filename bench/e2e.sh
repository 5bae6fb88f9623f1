#!/usr/bin/env bash
# The end-to-end bench: Aravis's fake GigE Vision camera (1024x1024 Mono8,
# 8192-byte packets) in a network namespace of its own, a veth pair with MTU
# 9000 to a second namespace where the stream is received, at rising frame
# rates, each for a fixed time, by
#   zqgev          zqgev grab --iface (the module over hostkernel)
#   zqgev-before   the same with ZQGEV_BENCH_BASELINE=1 (the ring frame copied
#                  into a new socket buffer, read() into a bounce buffer and
#                  copied into the frame): the path before one-copy receiving
#   aravis-packet  Aravis's own receiver (ArvStream), packet-socket mode
#   aravis-udp     the same in UDP-socket mode
# One table: frames complete and failed, GB/s, the receiving process's CPU
# seconds per GB, the whole machine's softirq seconds per GB (/proc/stat;
# shared with everything else running), and each receiver's highest
# lossless rate.  Needs root, network namespaces and aravis-tools.
# ZQGEV_E2E_PERF=PREFIX records a profile of each zqgev run (perf record -g)
# into PREFIX.RECEIVER.FPS; ZQGEV_GRAB_ARGS adds options to the grabs.
#
#   bench/e2e.sh BUILD_DIR [--seconds S] [--rates "100 300 ..."]
#                [--receivers "zqgev aravis-packet ..."]
set -u
build=${1:?usage: bench/e2e.sh BUILD_DIR [--seconds S] [--rates LIST] [--receivers LIST]}
shift
seconds=5
rates="100 300 1000 2000 4000"
receivers="zqgev zqgev-before aravis-packet aravis-udp"
while [ $# -gt 0 ]; do
	case "$1" in
	--seconds) seconds=$2; shift 2 ;;
	--rates) rates=$2; shift 2 ;;
	--receivers) receivers=$2; shift 2 ;;
	*) echo "bench/e2e.sh: unknown option $1" >&2; exit 2 ;;
	esac
done
zqgev=$build/tools/zqgev
ctl=$build/tests/tools/aravis_ctl
arx=$build/bench/aravis_rx
fake=${ARV_FAKE_CAMERA:-arv-fake-gv-camera-0.8}
width=1024 height=1024 packet=8192 data_bytes=$((8192 - 36)) port=50010
frame_bytes=$((width * height))
for f in "$zqgev" "$ctl" "$arx"; do
	[ -x "$f" ] || { echo "bench/e2e.sh: $f is not built" >&2; exit 1; }
done
command -v "$fake" >/dev/null || { echo "bench/e2e.sh: $fake is not installed (aravis-tools)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "bench/e2e.sh: needs root (namespaces, packet sockets)" >&2; exit 1; }

. "$(dirname "$0")/../tests/tools/netns.sh"
work=$(mktemp -d)
netns_names zqb
ip netns add "$cam" && netns_veth 10.79.0 9000 || {
	echo "bench/e2e.sh: cannot set up the namespaces and the veth pair" >&2
	exit 1
}

softirq_ticks() { awk '/^cpu /{print $8}' /proc/stat; }
hz=$(getconf CLK_TCK)

# Waits until FILE has a line matching RE or PID has exited.
wait_for() { # file re pid
	while ! grep -q "$2" "$1" 2>/dev/null; do
		kill -0 "$3" 2>/dev/null || return 1
		sleep 0.1
	done
}

# Runs a command in the host namespace in a subshell that reports the CPU
# time of its children when it ends (bash's `times`, second line).
measured() { # times_file pid_file cmd...
	local tf=$1 pf=$2
	shift 2
	(
		ip netns exec "$host" "$@" &
		echo $! >"$pf"
		wait $!
		echo "rc $?" >"$tf"
		times >>"$tf"
	) &
}

cpu_seconds() { # times file: user + sys of the children
	awk 'NR==3 { split($0, a, " ");
		for (i = 1; i <= 2; i++) { m = a[i]; sub(/m.*/, "", m); s = a[i];
			sub(/.*m/, "", s); sub(/s/, "", s); t += m * 60 + s } print t }' "$1"
}

table=$work/table
printf "%-14s %6s %8s %7s %8s %8s %9s %11s\n" receiver fps complete failed "fps got" "GB/s" "CPU s/GB" "softirq s/GB" >"$table"

run_one() { # receiver fps
	local r=$1 fps=$2 log=$work/$1-$2.log tf=$work/t pf=$work/p
	rm -f "$tf" "$pf"
	ip netns exec "$cam" "$fake" -i 10.79.0.2 >"$work/fake.log" 2>&1 &
	local fake_pid=$!
	pids+=("$fake_pid")
	sleep 0.5
	local s0 s1 complete=0 failed=0 ctl_pid=""
	case $r in
	zqgev | zqgev-before)
		local base=0
		[ "$r" = zqgev-before ] && base=1
		ZQGEV_BENCH_BASELINE=$base measured "$tf" "$pf" "$zqgev" grab --iface "${ns}v0" \
			--camera-ip 10.79.0.2 --port $port --width $width --height $height \
			--pixel-format Mono8 --packet-size $data_bytes --no-resend --frames 0 \
			--stall 30 --no-save --no-progress ${ZQGEV_GRAB_ARGS:-} >"$log" 2>&1
		local sub=$!
		wait_for "$log" "^zqgev grab: slot" "$sub" || { cat "$log"; return 1; }
		local started=0
		for try in 1 2 3 4 5 6 7 8 9 10; do
			ip netns exec "$host" "$ctl" control 10.79.0.2 10.79.0.1 $port $width $height \
				"$fps" $packet >"$work/ctl.log" 2>&1 &
			ctl_pid=$!
			if wait_for "$work/ctl.log" "^started" $ctl_pid; then
				started=1
				break
			fi
			wait $ctl_pid 2>/dev/null
			sleep 0.5
		done
		[ $started -eq 1 ] || { cat "$work/ctl.log"; return 1; }
		s0=$(softirq_ticks)
		if [ -n "${ZQGEV_E2E_PERF:-}" ]; then
			# A profile of the receiving process (perf record -g).
			perf record -q -g -p "$(cat "$pf")" -o "$ZQGEV_E2E_PERF.$r.$fps" \
				-- sleep "$seconds" >/dev/null 2>&1
		else
			sleep "$seconds"
		fi
		s1=$(softirq_ticks)
		kill -INT "$(cat "$pf")"
		wait "$sub"
		kill "$ctl_pid"
		wait "$ctl_pid" 2>/dev/null
		complete=$(sed -nE 's/^\| Frames complete +\| +([0-9]+) .*/\1/p' "$log")
		local inc inv
		inc=$(sed -nE 's/^\| Frames incomplete +\| +([0-9]+) .*/\1/p' "$log")
		inv=$(sed -nE 's/^\| Frames invalid +\| +([0-9]+) .*/\1/p' "$log")
		local lost
		lost=$(sed -nE 's/^\| Lost blocks +\| +([0-9]+) .*/\1/p' "$log")
		failed=$((${inc:-0} + ${inv:-0} + ${lost:-0}))
		;;
	aravis-packet | aravis-udp)
		local mode=packet
		[ "$r" = aravis-udp ] && mode=udp
		measured "$tf" "$pf" "$arx" 10.79.0.2 10.79.0.1 $mode $width $height "$fps" $packet \
			"$seconds" 32 >"$log" 2>&1
		local sub=$!
		wait_for "$log" "^started" "$sub" || { cat "$log"; return 1; }
		s0=$(softirq_ticks)
		wait "$sub"
		s1=$(softirq_ticks)
		complete=$(sed -nE 's/^frames complete ([0-9]+) failed ([0-9]+).*/\1/p' "$log")
		failed=$(sed -nE 's/^frames complete ([0-9]+) failed ([0-9]+).*/\2/p' "$log")
		;;
	esac
	kill "$fake_pid" 2>/dev/null
	wait "$fake_pid" 2>/dev/null
	complete=${complete:-0}
	local cpu
	cpu=$(cpu_seconds "$tf")
	awk -v r="$r" -v fps="$fps" -v c="$complete" -v f="$failed" -v t="$seconds" \
		-v b=$frame_bytes -v cpu="$cpu" -v si=$((s1 - s0)) -v hz="$hz" 'BEGIN {
		gb = c * b / 1e9;
		pc = "-"; ps = "-";
		if (gb > 0) { pc = sprintf("%.3f", cpu / gb); ps = sprintf("%.3f", si / hz / gb) }
		printf "%-14s %6d %8d %7d %8.1f %8.3f %9s %11s\n", r, fps, c, f, c / t, gb / t, pc, ps
	}' >>"$table"
	tail -1 "$table"
}

echo "== end-to-end: ${width}x${height} Mono8, ${packet}-byte packets, veth MTU 9000, ${seconds} s per run"
head -1 "$table"
for fps in $rates; do
	for r in $receivers; do
		run_one "$r" "$fps" || echo "$r at $fps fps: run failed" >&2
	done
done
echo
echo "== summary"
cat "$table"
echo
echo "highest lossless rate (no failed frame; the rate reached, and the asked rate where"
echo "at least 95 % of it was reached):"
awk 'NR > 1 { seen[$1] = 1
	if ($4 == 0 && $5 > got[$1]) got[$1] = $5
	if ($4 == 0 && $5 >= 0.95 * $2 && $2 > best[$1]) best[$1] = $2 }
	END { for (r in seen) printf "  %-14s %s reached, %s asked\n", r,
		got[r] ? sprintf("%.1f fps", got[r]) : "none", best[r] ? best[r] " fps" : "none" }' "$table"
echo
echo "CPU per GB against aravis-packet at the same rate:"
awk 'NR > 1 { cpu[$1 " " $2] = $7; rate[$2] = 1; rec[$1] = 1 }
	END { for (f in rate) for (r in rec) { a = cpu[r " " f]; p = cpu["aravis-packet " f];
		if (r != "aravis-packet" && a != "" && a != "-" && p != "" && p != "-" && p > 0)
			printf "  %-14s %6d fps: %.2fx\n", r, f, a / p } }' "$table" | sort -k2 -n
