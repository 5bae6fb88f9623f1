#!/usr/bin/env bash
# zqgev cameras and zqgev grab --camera against a GigE Vision camera that
# only zqgev configures: Aravis's fake camera (KIND fake) or camsim as a GVCP
# device (KIND camsim), in one network namespace, zqgev in another, a veth
# pair between.  aravis_ctl only reads the camera back (control free,
# acquisition state, geometry) and checks the fake camera's frames.
#   1. zqgev cameras (table and --json) lists the camera with its address and
#      the interface that reaches it;
#   2. grab --camera with no geometry: the pool sized for the camera's
#      frame rate, 200 frames complete and every pixel right (the fake camera's ramp across the wrap of its 16-bit block ids,
#      which start at 65401; camsim's pattern byte for byte, --verify-camsim);
#   3. --set Width=320 --set Height=240: read-back values printed, frames of
#      that size with the right content; grab --camera by the MAC address
#      that discovery reported;
#   4. SIGINT mid-grab: summary printed, acquisition stopped on the camera,
#      control released (a second grab --camera succeeds at once);
#   5. bad input (unknown camera, unknown feature, value out of range, a
#      second setting out of range, packet size above the path MTU): one line
#      on stderr, non-zero exit, camera left as it was (geometry, acquisition
#      off, control free); a node that cannot be opened is refused before
#      anything is written to the camera; a grab refused once the camera is
#      set up (a node that is no node of the module) puts back geometry,
#      packet size and stream destination;
#   6. --auto-packet-size at veth MTUs 9000 and 1500: camsim answers test
#      packets, so the size negotiated is the largest the link carries (at
#      most the MTU, within a few bytes of it); the fake camera sends none,
#      so the grab says so in one line and keeps the camera's size;
#   7. --host-ip a multicast group: the camera streams to it, frames arrive,
#      and the group is joined on the host's interface during the grab only
#      (--iface; with --device the grab says where it joins it);
#   8. the camera process killed mid-grab: a clear message and a non-zero
#      exit within a few seconds, nothing left running.
# Needs root, network namespaces (and arv-fake-gv-camera-0.8 for KIND fake);
# skipped (77) without.
set -u
zqgev=$1
ctl=$2
kind=${3:-fake}
fake=${ARV_FAKE_CAMERA:-arv-fake-gv-camera-0.8}
# GLib and Aravis keep one-time allocations (type system, threads) to the
# end: not ours to free, so not leaks worth failing a sanitizer build on.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/glib.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
work=$(mktemp -d)
ns=zq${kind:0:1}c$$
cam=${ns}c host=${ns}h
if_host=${ns}v0 if_cam=${ns}v1
cam_ip=10.77.0.2 host_ip=10.77.0.1
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
	for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
	ip netns del "$cam" 2>/dev/null
	ip netns del "$host" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
if [ "$kind" = fake ] && ! command -v "$fake" >/dev/null; then
	echo "skipped: $fake not installed"
	exit 77
fi
if [ "$(id -u)" -ne 0 ] || ! ip netns add "$cam" 2>/dev/null; then
	echo "skipped: needs root and network namespaces"
	exit 77
fi
ip netns add "$host" &&
	ip link add "$if_host" netns "$host" type veth peer name "$if_cam" netns "$cam" &&
	ip -n "$host" addr add $host_ip/24 dev "$if_host" &&
	ip -n "$cam" addr add $cam_ip/24 dev "$if_cam" &&
	ip -n "$host" link set lo up && ip -n "$cam" link set lo up &&
	ip -n "$host" link set "$if_host" up && ip -n "$cam" link set "$if_cam" up || {
	echo "skipped: cannot set up the veth pair"
	exit 77
}

fails=0
fail() {
	echo "FAILED: $*"
	fails=$((fails + 1))
}
in_host() { ip netns exec "$host" "$@"; }
grab() { in_host "$zqgev" grab --iface "$if_host" "${check[@]}" --no-progress --stall 10 "$@"; }
# In the background, with $! the PID of zqgev itself (ip netns exec execs it).
grab_bg() { # out err args...
	local o=$1 e=$2
	shift 2
	ip netns exec "$host" "$zqgev" grab --iface "$if_host" "${check[@]}" --no-progress \
		--stall 10 "$@" >"$o" 2>"$e" &
}
# Waits up to SECONDS for PID to end; kills it when it does not.
ends_within() { # pid seconds
	for i in $(seq 1 $(($2 * 10))); do
		kill -0 "$1" 2>/dev/null || return 0
		sleep 0.1
	done
	kill -KILL "$1" 2>/dev/null
	return 1
}
# Waits until FILE has a line matching RE or PID has exited.
wait_for() { # file re pid
	while ! grep -q "$2" "$1" 2>/dev/null; do
		kill -0 "$3" 2>/dev/null || return 1
		sleep 0.1
	done
}
# The camera as aravis_ctl reads it: control free and acquisition off.
camera_idle() { # what
	if ! in_host "$ctl" state $cam_ip $host_ip >"$work/state" 2>&1; then
		cat "$work/state"
		fail "$1: cannot read the camera's state"
		return
	fi
	grep -qx "control free" "$work/state" || fail "$1: control not released"
	grep -qx "acquisition 0" "$work/state" || fail "$1: acquisition left on"
}
start_camera() {
	if [ "$kind" = fake ]; then
		ip netns exec "$cam" "$fake" -i $cam_ip >"$work/fake.log" 2>&1 &
	else
		ip netns exec "$cam" "$zqgev" camsim --gvcp-device --camera-ip $cam_ip \
			--fps 50 >"$work/fake.log" 2>&1 &
	fi
	fake_pid=$!
	pids+=("$fake_pid")
}
if [ "$kind" = fake ]; then
	row="^Aravis-Fake-[^ ]+ +Aravis Fake +[^ ]+"
	vendor=Aravis model=Fake
	geometry="512 x 512 Mono8, PayloadSize 262144, GevSCPSPacketSize 1400 (1364 data bytes"
	rate=25 # its AcquisitionFrameRate
	# The fake camera ignores resend requests; its stream has no loss.
	check=(--no-resend)
else
	row="^zqgevmodule-camsim-CAMSIM01 +zqgevmodule camsim +CAMSIM01"
	vendor=zqgevmodule model=camsim
	geometry="640 x 480 Mono8, PayloadSize 307200, GevSCPSPacketSize 1436 (1400 data bytes"
	rate=50 # --fps of start_camera
	# Loss and resend are tested elsewhere; here the control channel is.
	check=(--verify-camsim)
fi
# Frame contents: the fake camera's ramp from the saved frames; camsim's
# pattern was checked by the grab itself.
frames_ok() { # dir count width height first_id log
	if [ "$kind" = fake ]; then
		"$ctl" check "$1" "$2" "$3" "$4" "$5"
	else
		grep -Eq '\| Frames unlike camsim.s pattern +\| +0 \|' "$6" || return 1
		[ -d "$1" ] || return 0
		python3 - "$1" "$3" "$4" <<'PY'
import glob, struct, sys
files = sorted(glob.glob(sys.argv[1] + "/frame-*.png"))
assert files, "no frames saved"
for f in files:
    w, h = struct.unpack(">II", open(f, "rb").read()[16:24])
    assert (w, h) == (int(sys.argv[2]), int(sys.argv[3])), (f, w, h)
print(len(files), "frames of", sys.argv[2], "x", sys.argv[3])
PY
	fi
}

start_camera

echo "== 1. zqgev cameras"
listed=0
for try in $(seq 1 30); do
	in_host "$zqgev" cameras --iface "$if_host" >"$work/cameras.txt" 2>&1
	if grep -q "$cam_ip" "$work/cameras.txt"; then
		listed=1
		break
	fi
	sleep 0.3
done
cat "$work/cameras.txt"
if [ $listed -eq 1 ]; then
	grep -Eq "$row +$cam_ip +$if_host " "$work/cameras.txt" ||
		fail "cameras: the row does not show the camera at $cam_ip on $if_host"
else
	cat "$work/fake.log"
	fail "cameras: the fake camera is not listed"
fi
in_host "$zqgev" cameras --json >"$work/cameras.json" 2>&1 || fail "cameras --json: exit $?"
python3 - "$work/cameras.json" $cam_ip "$if_host" $host_ip $vendor $model <<'EOF' || fail "cameras --json"
import json, sys
cams = json.load(open(sys.argv[1]))
mine = [c for c in cams if c["ip"] == sys.argv[2]]
assert len(mine) == 1, cams
c = mine[0]
assert c["interface"] == sys.argv[3] and c["local_ip"] == sys.argv[4], c
assert c["vendor"] == sys.argv[5] and c["model"] == sys.argv[6], c
assert c["packet_size"] > 0 and not c["controlled_elsewhere"], c
print("json ok:", c["id"], c["ip"], c["interface"], "packet size", c["packet_size"])
open(sys.argv[1] + ".mac", "w").write(c["mac"])
EOF

echo "== 2. grab --camera, the camera's own geometry, 200 frames"
# camsim's frames are checked as they come: saving 200 PNGs would only slow
# the reader down.
if [ "$kind" = fake ]; then save=(--save-all --out "$work/out2"); else save=(--no-save); fi
grab --camera $cam_ip --frames 200 "${save[@]}" >"$work/grab2.log" 2>&1
rc=$?
if [ $rc -eq 0 ]; then grep -v '^|\|^---' "$work/grab2.log"; else cat "$work/grab2.log"; fi
[ $rc -eq 0 ] || fail "grab: exit $rc"
grep -Eq '\| Frames complete +\| +200 \|' "$work/grab2.log" || fail "grab: not 200 complete frames"
grep -Eq '\| Blocks lost \(module statistics\) +\| +0 \|' "$work/grab2.log" || fail "grab: lost blocks"
grep -q "camera streams $geometry" "$work/grab2.log" ||
	fail "grab: not the camera's geometry and packet size"
grep -Eq "^zqgev grab: pool [0-9]+ buffers .* of frames at $rate fps," "$work/grab2.log" ||
	fail "grab: the pool is not sized for the camera's $rate fps"
frames_ok "$work/out2" 200 ${geometry%% x*} $(echo "$geometry" | cut -d' ' -f3) 65401 \
	"$work/grab2.log" || fail "grab: frame contents"
camera_idle "grab"

echo "== 3. grab --camera --set Width=320 --set Height=240"
grab --camera $cam_ip --set Width=320 --set Height=240 --frames 20 --save-all \
	--out "$work/out3" >"$work/grab3.log" 2>&1
rc=$?
grep -v '^|\|^---' "$work/grab3.log"
[ $rc -eq 0 ] || fail "grab --set: exit $rc"
grep -q "set Width = 320, reads back 320" "$work/grab3.log" || fail "grab --set: Width not read back"
grep -q "set Height = 240, reads back 240" "$work/grab3.log" || fail "grab --set: Height not read back"
frames_ok "$work/out3" 20 320 240 any "$work/grab3.log" ||
	fail "grab --set: frames not 320 x 240 with the camera's pattern"

# The camera found by the MAC address that discovery reported.
mac=$(cat "$work/cameras.json.mac" 2>/dev/null)
if [ -n "$mac" ]; then
	grab --camera "$mac" --frames 5 --no-save >"$work/grab-mac.log" 2>&1
	rc=$?
	[ $rc -eq 0 ] || { cat "$work/grab-mac.log"; fail "grab --camera $mac (its MAC address): exit $rc"; }
	grep -q "camera $cam_ip " "$work/grab-mac.log" || fail "grab --camera $mac: not the camera at $cam_ip"
	echo "grab --camera $mac: ok"
else
	fail "cameras --json: no MAC address"
fi

echo "== 4. SIGINT mid-grab"
grab_bg "$work/grab4.log" "$work/grab4.log" --camera $cam_ip --frames 0 --no-save
g=$!
pids+=("$g")
if wait_for "$work/grab4.log" "acquisition started" $g; then
	sleep 1
	kill -INT $g
	ends_within $g 5 || fail "SIGINT: grab still running after 5 s"
else
	fail "SIGINT: the grab did not start"
fi
wait $g
rc=$?
grep -v '^|\|^---' "$work/grab4.log"
echo "exit $rc"
grep -q "^Summary" "$work/grab4.log" || fail "SIGINT: no summary"
grep -Eq '\| Frames complete +\| +[1-9]' "$work/grab4.log" || fail "SIGINT: no frames before it"
grep -q "acquisition stopped" "$work/grab4.log" || fail "SIGINT: acquisition not stopped"
grep -q "control of the camera released" "$work/grab4.log" || fail "SIGINT: control not released"
camera_idle "SIGINT"
start=$(date +%s%N)
grab --camera $cam_ip --frames 5 --no-save >"$work/grab4b.log" 2>&1 ||
	{ cat "$work/grab4b.log"; fail "a second grab --camera after SIGINT: exit $?"; }
echo "second grab: $(( ($(date +%s%N) - start) / 1000000 )) ms"

echo "== 5. bad input"
# args | what stderr says
while IFS='|' read -r args says; do
	# shellcheck disable=SC2086
	grab $args --frames 5 --no-save >"$work/bad.out" 2>"$work/bad.err"
	rc=$?
	echo "grab $args -> exit $rc: $(cat "$work/bad.err")"
	[ $rc -ne 0 ] || fail "$args: exit 0"
	[ "$(wc -l <"$work/bad.err")" -eq 1 ] || fail "$args: not one line on stderr"
	grep -q -- "$says" "$work/bad.err" || fail "$args: stderr does not say \"$says\""
	camera_idle "$args"
	grep -qx "width 320" "$work/state" && grep -qx "height 240" "$work/state" ||
		fail "$args: the camera's geometry changed: $(tr '\n' ' ' <"$work/state")"
done <<EOF
--camera no-such-camera|no camera "no-such-camera" found
--camera $cam_ip --set NoSuchFeature=1|has no feature NoSuchFeature
--camera $cam_ip --set Width=100000|Width=100000: out of range 1 to
--camera $cam_ip --set Width=256 --set Height=99999|Height=99999: out of range 1 to
--camera $cam_ip --packet-size 9000|does not fit the path MTU of 1500 bytes
EOF

# A node that cannot be opened: refused before anything is written.
in_host "$zqgev" grab --device "$work/no-such-node" --camera $cam_ip --set Width=256 \
	--frames 5 --no-save >"$work/no-node.out" 2>"$work/no-node.err"
rc=$?
cat "$work/no-node.err"
[ $rc -ne 0 ] || fail "a grab with no node: exit 0"
grep -q "control taken\|set Width" "$work/no-node.out" && fail "no node: the camera was touched"
camera_idle "no node"
grep -qx "width 320" "$work/state" || fail "no node: the width changed"

# Refused once the camera is set up (a node that is no node of the module,
# which refuses the start): geometry, packet size and stream destination
# are all put back.
stream() { # the camera's stream port and packet size, as discovery reads them
	in_host "$zqgev" cameras --iface "$if_host" --json | python3 -c '
import json, sys
c = [c for c in json.load(sys.stdin) if c["ip"] == sys.argv[1]][0]
print(c["stream_destination"], c["stream_port"], c["packet_size"])' $cam_ip
}
before=$(stream)
in_host "$zqgev" grab --device /dev/null --camera $cam_ip --set Width=256 \
	--set Height=200 --packet-size 1000 --port 50999 --frames 5 --no-save \
	>"$work/refused.out" 2>"$work/refused.err"
rc=$?
grep -v '^|\|^---' "$work/refused.out"
cat "$work/refused.err"
[ $rc -ne 0 ] || fail "a grab the module refuses: exit 0"
grep -q "set Width = 256, reads back 256" "$work/refused.out" || fail "refused: Width was not set first"
camera_idle "refused"
grep -qx "width 320" "$work/state" && grep -qx "height 240" "$work/state" ||
	fail "refused: the geometry was not put back: $(tr '\n' ' ' <"$work/state")"
after=$(stream)
[ -n "$before" ] && [ "$after" = "$before" ] ||
	fail "refused: stream destination, port and packet size '$after', not '$before'"

echo "== 6. --auto-packet-size"
# 9000 first: then the negotiation at 1500 starts from a size the link no
# longer carries, and the camera is left with one that it does.
for mtu in 9000 1500; do
	ip -n "$host" link set "$if_host" mtu $mtu && ip -n "$cam" link set "$if_cam" mtu $mtu ||
		{ fail "cannot set the MTU to $mtu"; continue; }
	grab --camera $cam_ip --auto-packet-size --frames 20 --no-save >"$work/auto.log" 2>&1
	rc=$?
	grep -v '^|\|^---' "$work/auto.log"
	[ $rc -eq 0 ] || fail "auto packet size, MTU $mtu: exit $rc"
	grep -Eq '\| Frames complete +\| +20 \|' "$work/auto.log" ||
		fail "auto packet size, MTU $mtu: not 20 complete frames"
	grep -q "path MTU $mtu)" "$work/auto.log" || fail "auto packet size: the path MTU is not $mtu"
	used=$(sed -n 's/.*camera streams .*GevSCPSPacketSize \([0-9]*\) .*/\1/p' "$work/auto.log")
	if [ "$kind" = fake ]; then
		grep -qx "zqgev grab: the camera sends no test packets, so no packet size negotiation: GevSCPSPacketSize stays 1400" \
			"$work/auto.log" || fail "auto packet size, MTU $mtu: no line that the fake camera cannot negotiate"
		[ "$used" = 1400 ] || fail "auto packet size, MTU $mtu: the fake camera streams packets of '$used', not its 1400"
	else
		got=$(sed -n 's/^zqgev grab: negotiated GevSCPSPacketSize \([0-9]*\) (path MTU .*/\1/p' "$work/auto.log")
		echo "MTU $mtu: negotiated $got, streamed $used"
		# Aravis's search ends within its increment (4) of the largest size.
		[ -n "$got" ] && [ "$got" = "$used" ] && [ "$got" -le $mtu ] && [ "$got" -gt $((mtu - 16)) ] ||
			fail "auto packet size, MTU $mtu: negotiated '$got', streamed '$used'"
	fi
	camera_idle "auto packet size, MTU $mtu"
done

echo "== 7. multicast: the camera streams to a group that the grab joins"
group=239.77.0.9
# The camera's side sends to the group through its only link.
ip -n "$cam" route add 224.0.0.0/4 dev "$if_cam" || fail "multicast: cannot add the route"
joined() { ip -n "$host" maddr show dev "$if_host" | grep -Eqw "inet +$group"; }
joined && fail "multicast: $group joined on $if_host before the grab"
grab_bg "$work/mc.log" "$work/mc.log" --camera $cam_ip --host-ip $group --frames 0 --no-save
g=$!
pids+=("$g")
if wait_for "$work/mc.log" "acquisition started" $g; then
	sleep 1
	joined || fail "multicast: $group not joined on $if_host during the grab"
	kill -INT $g
	ends_within $g 5 || fail "multicast: grab still running 5 s after SIGINT"
else
	fail "multicast: the grab did not start"
fi
wait $g
grep -v '^|\|^---' "$work/mc.log"
grep -q "camera streams .* to $group:50010" "$work/mc.log" || fail "multicast: the camera was not pointed at $group"
grep -Eq '\| Frames complete +\| +[1-9]' "$work/mc.log" || fail "multicast: no frames from the group"
joined && fail "multicast: $group still joined on $if_host after the grab"
camera_idle "multicast"
# Through a node of the module the grab joins the group itself, on the
# interface that reaches the camera (before it starts the slot, which
# /dev/null refuses here).
in_host "$zqgev" grab --device /dev/null --camera $cam_ip --host-ip $group \
	--frames 5 --no-save >"$work/mc-node.log" 2>&1
grep -q "joined multicast group $group on $if_host\$" "$work/mc-node.log" ||
	fail "multicast with --device: the group is not joined on $if_host: $(cat "$work/mc-node.log")"
camera_idle "multicast with --device"

echo "== 8. the camera killed mid-grab"
grab_bg "$work/grab6.log" "$work/grab6.err" --camera $cam_ip --frames 0 --no-save
g=$!
pids+=("$g")
if wait_for "$work/grab6.log" "acquisition started" $g; then
	sleep 1
	kill $fake_pid
	wait $fake_pid 2>/dev/null
	start=$(date +%s%N)
	ends_within $g 15 || fail "camera killed: grab still running after 15 s"
	ms=$(( ($(date +%s%N) - start) / 1000000 ))
	echo "grab ended $ms ms after the camera"
	[ $ms -le 10000 ] || fail "camera killed: the grab took $ms ms to end"
else
	fail "camera killed: the grab did not start"
fi
wait $g
rc=$?
cat "$work/grab6.err"
echo "exit $rc"
[ $rc -ne 0 ] || fail "camera killed: exit 0"
grep -q "stopped answering on its control channel" "$work/grab6.err" ||
	fail "camera killed: no clear message"
left=$(ip netns pids "$host")
[ -z "$left" ] || { ps -o pid,args -p $left; fail "camera killed: processes left running"; }

if [ $fails -ne 0 ]; then
	echo "-- the camera's log:"
	cat "$work/fake.log"
	echo "$fails FAILED"
	exit 1
fi
echo "OK"
