#!/usr/bin/env bash
# The end-to-end bench: Aravis's fake GigE Vision camera (1024x1024 Mono8,
# 8192-byte packets), or with --source camsim `zqgev camsim --gvcp-device`
# (the faster source; ZQGEV_CAMSIM_ARGS adds options, such as
# "--prefetch 4"), in a network namespace of its own, a veth pair with MTU
# 9000 to a second namespace where the stream is received, at rising frame
# rates, each for a fixed time, by
#   zqgev          zqgev grab --iface (the module over hostkernel), which
#                  checks and counts each block where the module lent it
#   zqgev-read     the same with --read-mode into: each block read()
#                  into the frame's own buffer (a second copy)
#   zqgev-before   the same with --read-mode copy (the ring frame copied
#                  into a new socket buffer, read() into a bounce buffer and
#                  copied into the frame): the path before one-copy receiving
#   aravis-packet  Aravis's own receiver (ArvStream), packet-socket mode
#   aravis-udp     the same in UDP-socket mode
# One table: frames complete and failed, GB/s, the receiving process's CPU
# seconds per GB, the whole machine's softirq seconds per GB (/proc/stat;
# shared with everything else running), the receiving process's CPU
# seconds per GB on the wire in a steady window (/proc/PID/stat and the
# veth's rx_bytes over the middle of the run: without the cost of set-up
# and tear-down, such as the first touch of the pool's and the ring's
# pages), and each receiver's highest lossless rate.  Needs root, network
# namespaces and aravis-tools.
# ZQGEV_E2E_PERF=PREFIX records a profile of each zqgev run (perf record -g)
# into PREFIX.RECEIVER.FPS; ZQGEV_GRAB_ARGS adds options to the grabs.
#
#   bench/e2e.sh BUILD_DIR [--seconds S] [--rates "100 300 ..."]
#                [--receivers "zqgev aravis-packet ..."] [--source fake|camsim]
set -u
build=${1:?usage: bench/e2e.sh BUILD_DIR [--seconds S] [--rates LIST] [--receivers LIST]}
shift
seconds=5
source=fake
rates="100 300 1000 2000 4000"
receivers="zqgev zqgev-read zqgev-before aravis-packet aravis-udp"
while [ $# -gt 0 ]; do
	case "$1" in
	--seconds) seconds=$2; shift 2 ;;
	--rates) rates=$2; shift 2 ;;
	--receivers) receivers=$2; shift 2 ;;
	--source) source=$2; shift 2 ;;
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
case $source in
fake) command -v "$fake" >/dev/null ||
	{ echo "bench/e2e.sh: $fake is not installed (aravis-tools)" >&2; exit 1; } ;;
camsim) ;;
*) echo "bench/e2e.sh: --source is fake or camsim" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "bench/e2e.sh: needs root (namespaces, packet sockets)" >&2; exit 1; }

. "$(dirname "$0")/../tests/tools/netns.sh"
work=$(mktemp -d)
netns_names zqb
ip netns add "$cam" && netns_veth 10.79.0 9000 || {
	echo "bench/e2e.sh: cannot set up the namespaces and the veth pair" >&2
	exit 1
}

softirq_ticks() { awk '/^cpu /{print $8}' /proc/stat; }
# User + system ticks of a live process, and the bytes the host's end of
# the veth pair has received: the steady-state window of a run, without
# what set-up and tear-down cost (the pool's and the ring's pages).
proc_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rx_bytes() { ip netns exec "$host" cat "/sys/class/net/${ns}v0/statistics/rx_bytes"; }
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
printf "%-14s %6s %8s %7s %8s %8s %9s %11s %10s\n" receiver fps complete failed "fps got" "GB/s" "CPU s/GB" "softirq s/GB" "steady s/GB" >"$table"

run_one() { # receiver fps
	local r=$1 fps=$2 log=$work/$1-$2.log tf=$work/t pf=$work/p
	rm -f "$tf" "$pf"
	if [ "$source" = camsim ]; then
		# Geometry, rate, packet size and destination come from the
		# controller, as with the fake camera.
		ip netns exec "$cam" "$zqgev" camsim --gvcp-device --camera-ip 10.79.0.2 \
			--no-progress ${ZQGEV_CAMSIM_ARGS:-} >"$work/fake.log" 2>&1 &
	else
		ip netns exec "$cam" "$fake" -i 10.79.0.2 >"$work/fake.log" 2>&1 &
	fi
	local fake_pid=$!
	pids+=("$fake_pid")
	sleep 0.5
	local s0 s1 complete=0 failed=0 ctl_pid="" c0 c1 b0 b1
	case $r in
	zqgev | zqgev-read | zqgev-before)
		local mode=best
		[ "$r" = zqgev-before ] && mode=copy
		[ "$r" = zqgev-read ] && mode=into
		measured "$tf" "$pf" "$zqgev" grab --read-mode $mode --iface "${ns}v0" \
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
		sleep 0.5 # the stream up to speed
		s0=$(softirq_ticks) c0=$(proc_ticks "$(cat "$pf")") b0=$(rx_bytes)
		if [ -n "${ZQGEV_E2E_PERF:-}" ]; then
			# A profile of the receiving process (perf record -g).
			perf record -q -g -p "$(cat "$pf")" -o "$ZQGEV_E2E_PERF.$r.$fps" \
				-- sleep "$seconds" >/dev/null 2>&1
		else
			sleep "$seconds"
		fi
		s1=$(softirq_ticks) c1=$(proc_ticks "$(cat "$pf")") b1=$(rx_bytes)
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
		sleep 0.5
		s0=$(softirq_ticks) c0=$(proc_ticks "$(cat "$pf")") b0=$(rx_bytes)
		# The window ends while the receiver still runs.
		sleep "$(awk -v t="$seconds" 'BEGIN { print (t > 2 ? t - 1.5 : t / 2) }')"
		c1=$(proc_ticks "$(cat "$pf")") b1=$(rx_bytes)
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
		-v b=$frame_bytes -v cpu="$cpu" -v si=$((s1 - s0)) -v hz="$hz" \
		-v wc=$((c1 - c0)) -v wb=$((b1 - b0)) 'BEGIN {
		gb = c * b / 1e9;
		pc = "-"; ps = "-"; pw = "-";
		if (gb > 0) { pc = sprintf("%.3f", cpu / gb); ps = sprintf("%.3f", si / hz / gb) }
		if (wb > 0) pw = sprintf("%.3f", wc / hz / (wb / 1e9));
		printf "%-14s %6d %8d %7d %8.1f %8.3f %9s %11s %10s\n", r, fps, c, f, c / t, gb / t, pc, ps, pw
	}' >>"$table"
	tail -1 "$table"
}

echo "== end-to-end: ${width}x${height} Mono8, ${packet}-byte packets, veth MTU 9000, ${seconds} s per run, source $source ${ZQGEV_CAMSIM_ARGS:-}"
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
echo "CPU per GB against aravis-packet at the same rate (whole run; steady window):"
awk 'NR > 1 { cpu[$1 " " $2] = $7; st[$1 " " $2] = $9; rate[$2] = 1; rec[$1] = 1 }
	END { for (f in rate) for (r in rec) { a = cpu[r " " f]; p = cpu["aravis-packet " f];
		w = st[r " " f]; q = st["aravis-packet " f];
		if (r != "aravis-packet" && a != "" && a != "-" && p != "" && p != "-" && p > 0) {
			ws = (w != "" && w != "-" && q != "" && q != "-" && q > 0) ? sprintf("%.2fx", w / q) : "-"
			printf "  %-14s %6d fps: %.2fx; %s\n", r, f, a / p, ws } } }' "$table" | sort -k2 -n
