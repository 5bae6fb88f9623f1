#!/usr/bin/env bash
# Several cameras in one zqgev grab --iface over one shaped link: three
# camsim GVCP devices (and Aravis's fake camera), each in a network
# namespace of its own, joined by a bridge in another; the bridge's port to
# the host's namespace is shaped by tc (tbf, 300 Mbit/s, a small queue), so
# the cameras share what that link carries, as behind a switch's uplink.
#   1. zqgev cameras lists every camera with its packet size, GevSCPD and
#      the rate they allow;
#   2. without the plan (--no-plan) the cameras' bursts overflow the link:
#      packets are lost (resend off, so that the losses show);
#   3. with the plan (--link-rate 300M) each camera's GevSCPD is written
#      and read back, and not one packet is lost;
#   4. a plan that cannot fit is refused in one line, no camera started;
#   5. --record: every frame of every camera recorded, read back by
#      recording_check and compared byte for byte with camsim's pattern;
#      zqgev export lists its index;
#   6. a camera file (INI), one camera killed mid-grab: its own FAILED
#      line, the others complete, the verdict names it alone;
#   7. SIGINT: every camera stopped and released (a grab right after
#      takes them again);
#   8. Aravis's fake camera beside two camsims in one grab.
# Needs root and network namespaces; skipped (77) without.
set -u
zqgev=$1
check=$2
fake=${ARV_FAKE_CAMERA:-arv-fake-gv-camera-0.8}
export LSAN_OPTIONS="suppressions=$(dirname "$0")/glib.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
work=$(mktemp -d)
p=zqm$$
H=${p}h B=${p}b
cams=(1 2 3)
pids=()
cleanup() {
	for x in "${pids[@]}"; do kill "$x" 2>/dev/null; done
	for x in "${pids[@]}"; do wait "$x" 2>/dev/null; done
	for k in "${cams[@]}" 4; do ip netns del ${p}c$k 2>/dev/null; done
	ip netns del $H 2>/dev/null
	ip netns del $B 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
if [ "$(id -u)" -ne 0 ] || ! ip netns add $H 2>/dev/null; then
	echo "skipped: needs root and network namespaces"
	exit 77
fi
net=10.79.0
setup() {
	ip netns add $B &&
		ip -n $B link add br0 type bridge && ip -n $B link set br0 up &&
		ip link add hv netns $H type veth peer name bh netns $B &&
		ip -n $H addr add $net.1/24 dev hv && ip -n $H link set hv up &&
		ip -n $H link set lo up &&
		ip -n $B link set bh master br0 && ip -n $B link set bh up &&
		ip netns exec $B tc qdisc add dev bh root tbf rate 300mbit burst 16kb limit 24kb ||
		return 1
	for k in "${cams[@]}" 4; do
		ip netns add ${p}c$k &&
			ip link add cv netns ${p}c$k type veth peer name b$k netns $B &&
			ip -n ${p}c$k addr add $net.1$k/24 dev cv && ip -n ${p}c$k link set cv up &&
			ip -n ${p}c$k link set lo up &&
			ip -n $B link set b$k master br0 && ip -n $B link set b$k up || return 1
	done
}
setup || {
	echo "skipped: cannot set up the namespaces, bridge and tc"
	exit 77
}

fails=0
fail() {
	echo "FAILED: $*"
	fails=$((fails + 1))
}
# Waits until FILE has a line matching RE or PID has exited.
wait_for() {
	while ! grep -q "$2" "$1" 2>/dev/null; do
		kill -0 "$3" 2>/dev/null || return 1
		sleep 0.1
	done
}
declare -A cam_pid
start_camsim() { # k
	local k=$1
	ip netns exec ${p}c$k "$zqgev" camsim --gvcp-device --camera-ip $net.1$k \
		--serial CAMSIM0$k --fps 30 --no-progress >"$work/cam$k.log" 2>&1 &
	cam_pid[$k]=$!
	pids+=($!)
	wait_for "$work/cam$k.log" "GigE Vision device" $! || {
		cat "$work/cam$k.log"
		fail "camsim $k did not start"
	}
}
for k in "${cams[@]}"; do start_camsim $k; done
in_host() { ip netns exec $H "$@"; }
all=(--camera $net.11 --camera $net.12 --camera $net.13)
grab_args=(grab --iface hv --no-progress)
grab() { in_host "$zqgev" "${grab_args[@]}" "$@"; }
# In the background, with $! the PID of zqgev itself (ip netns exec execs it).
grab_bg() { ip netns exec $H "$zqgev" "${grab_args[@]}" "$@" & }
losses() { # log: packets lost by the module's count, all cameras
	awk -F'|' '/Packets lost \(module statistics\)/ { s += $3 } END { print s + 0 }' "$1"
}
dropped() { ip netns exec $B tc -s qdisc show dev bh | sed -n 's/.*dropped \([0-9]*\).*/\1/p'; }

# 1. The cameras, with their packet size, delay and rate.
in_host "$zqgev" cameras --iface hv >"$work/cameras" 2>&1 || fail "cameras: exit $?"
for k in "${cams[@]}"; do
	grep -Eq "^zqgevmodule-camsim-CAMSIM0$k .* 1436 +0 +" "$work/cameras" ||
		fail "cameras: CAMSIM0$k not listed with packet size 1436 and GevSCPD 0"
done
grep -q "GevSCPD" "$work/cameras" || fail "cameras: no GevSCPD column"
grep -q "MB/s" "$work/cameras" || fail "cameras: no rate column"

# 2. No plan: the bursts overflow the shaped link.
before=$(dropped)
grab "${all[@]}" --frames 90 --no-resend --no-save --no-plan --allow-loss 1000000 \
	>"$work/noplan" 2>&1
rc=$?
lost=$(losses "$work/noplan")
after=$(dropped)
echo "without the plan: $lost packets lost, tc dropped $((after - before))"
[ $rc -eq 0 ] || fail "no plan: exit $rc (losses allowed)"
[ "$lost" -gt 0 ] || fail "no plan: no packet lost; the link is not the bottleneck"
[ $((after - before)) -gt 0 ] || fail "no plan: tc dropped nothing"

# 3. The plan: each camera's delay written and read back, nothing lost.
before=$(dropped)
grab "${all[@]}" --frames 90 --no-resend --no-save --link-rate 300M --verify-camsim \
	>"$work/plan" 2>&1
rc=$?
lost=$(losses "$work/plan")
after=$(dropped)
echo "with the plan: $lost packets lost, tc dropped $((after - before))"
[ $rc -eq 0 ] || { cat "$work/plan"; fail "plan: exit $rc"; }
[ "$lost" -eq 0 ] || fail "plan: $lost packets lost"
[ $((after - before)) -eq 0 ] || fail "plan: tc dropped $((after - before)) packets"
grep -q "bandwidth plan for hv at 300 Mbit/s (--link-rate)" "$work/plan" || fail "plan: not printed"
grep -q "link: the cameras need .*: fits" "$work/plan" || fail "plan: no link line"
for k in "${cams[@]}"; do
	grep -Eq "^zqgev grab: $net.1$k: set (ArvGev|Gev)SCPD = ([0-9]+), reads back \2$" "$work/plan" ||
		fail "plan: GevSCPD of camera $k not written and read back"
done
grep -q "^OK: 3 cameras, 270 of 270 frames delivered, all complete" "$work/plan" ||
	fail "plan: no OK verdict over 3 cameras"

# 4. A plan that cannot fit: one line, exit 2, no camera started.
starts() { cat "$work"/cam[0-9].log | grep -c "acquisition started"; }
s0=$(starts)
grab "${all[@]}" --frames 10 --no-save --link-rate 200M >"$work/nofit.out" 2>"$work/nofit.err"
rc=$?
[ $rc -eq 2 ] || fail "no fit: exit $rc, not 2"
[ "$(wc -l <"$work/nofit.err")" -eq 1 ] || fail "no fit: not one line: $(cat "$work/nofit.err")"
grep -q "^zqgev grab: the cameras do not fit hv: .*--oversubscribe$" "$work/nofit.err" ||
	fail "no fit: $(cat "$work/nofit.err")"
[ "$(starts)" -eq "$s0" ] || fail "no fit: a camera was started"

# 5. The recording, compared byte for byte with camsim's pattern.
grab "${all[@]}" --frames 60 --no-save --link-rate 300M --record "$work/rec" >"$work/rec.log" 2>&1 ||
	{ cat "$work/rec.log"; fail "record: exit $?"; }
"$check" "$work/rec" 640 480 3 60 >"$work/check" 2>&1 || { cat "$work/check"; fail "record: frames differ"; }
grep -q "Frames dropped for the disk *| *0 |" "$work/rec.log" || fail "record: drops not shown as 0"
"$zqgev" export "$work/rec" --index csv --camera $net.12 >"$work/index.csv" 2>&1 || fail "export: exit $?"
[ "$(grep -c "^[0-9]*,1,$net.12," "$work/index.csv")" -eq 60 ] || fail "export: not 60 rows of camera 1"

# 6. A camera file; one camera killed mid-grab ends only its own grab.
cat >"$work/rig.ini" <<INI
# the rig
fps = 30
[left]
camera = $net.11
[middle]
camera = CAMSIM02
[right]
camera = $net.13
INI
grab_bg --cameras "$work/rig.ini" --frames 240 --no-save --link-rate 300M --stall 2 \
	>"$work/lost.log" 2>&1
g=$!
wait_for "$work/lost.log" "right: slot" $g
sleep 0.5 # frames flowing from all three
kill "${cam_pid[3]}"
wait $g
rc=$?
[ $rc -eq 1 ] || fail "camera lost: exit $rc, not 1"
grep -q "^zqgev grab: right: FAILED: .* stopped answering" "$work/lost.log" ||
	fail "camera lost: no FAILED line of its own"
grep -q "^right: FAILED: [0-9]* of 240 frames delivered" "$work/lost.log" || fail "camera lost: right's verdict"
grep -q "^left: OK: 240 of 240 frames delivered, all complete" "$work/lost.log" ||
	fail "camera lost: left did not complete"
grep -q "^middle: OK: 240 of 240 frames delivered, all complete" "$work/lost.log" ||
	fail "camera lost: middle did not complete"
grep -q "^FAILED: right (1 of 3 cameras)" "$work/lost.log" ||
	fail "camera lost: the verdict does not name right alone"
start_camsim 3

# 7. SIGINT: every camera stopped and released.
grab_bg "${all[@]}" --frames 0 --no-save --link-rate 300M >"$work/int.log" 2>&1
g=$!
wait_for "$work/int.log" "$net.13: slot" $g
sleep 0.5
kill -INT $g
wait $g
rc=$?
[ $rc -eq 0 ] || [ $rc -eq 130 ] || fail "SIGINT: exit $rc"
grep -q "until interrupted\|INTERRUPTED" "$work/int.log" || fail "SIGINT: no interrupted verdict"
grab "${all[@]}" --frames 5 --no-save --link-rate 300M >"$work/again.log" 2>&1 ||
	fail "after SIGINT: the cameras were not released ($(tail -1 "$work/again.log"))"

# 8. Aravis's fake camera beside two camsims, on a link without shaping:
# the fake camera neither keeps a delay nor answers resend requests.
if command -v "$fake" >/dev/null; then
	ip netns exec $B tc qdisc del dev bh root
	ip netns exec ${p}c4 "$fake" -i $net.14 >"$work/fake.log" 2>&1 &
	pids+=($!)
	for i in $(seq 50); do
		in_host "$zqgev" cameras --iface hv 2>/dev/null | grep -q "$net.14" && break
		sleep 0.2
	done
	grab --camera $net.11 --camera $net.12 --camera $net.14 --frames 30 --no-save \
		--link-rate 1G >"$work/mixed.log" 2>&1 || {
		cat "$work/mixed.log"
		fail "fake camera beside camsims: exit $?"
	}
	grep -q "^$net.14: OK: 30 of 30 frames delivered, all complete" "$work/mixed.log" ||
		fail "fake camera: not complete"
else
	echo "note: $fake not installed; the mixed grab is left out"
fi

if [ $fails -ne 0 ]; then
	echo "$fails checks failed; logs:"
	tail -n 30 "$work"/*.log
	exit 1
fi
echo "multi-camera grab: all checks passed"
