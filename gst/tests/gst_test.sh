#!/usr/bin/env bash
# zqgevsrc in real gst-launch-1.0 pipelines.  GST_PLUGIN_PATH points at the
# build tree's plugin; the registry lives in a fresh directory so no other
# copy of the plugin is picked up.
#   gst_test.sh CASE PNG_CHECK ZQGEV [ARAVIS_CTL]
# Cases: inspect, pattern, loss, iface, camera, bad-properties, debug, leaks.
set -u
case_=$1 png_check=$2 zqgev=$3 ctl=${4:-}
work=$(mktemp -d)
ns=""
fake_pid=""
cam_pid=""
cleanup() {
	[ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
	[ -n "$cam_pid" ] && kill "$cam_pid" 2>/dev/null && wait "$cam_pid" 2>/dev/null
	if [ -n "$ns" ]; then
		ip netns del "${ns}c" 2>/dev/null
		ip netns del "${ns}h" 2>/dev/null
	fi
	rm -rf "$work"
}
trap cleanup EXIT
export GST_REGISTRY=$work/registry.bin
export GST_DEBUG_NO_COLOR=1
fail() {
	echo "FAILED: $*"
	exit 1
}

# Waits until a file holds a text, while a process lives (at most 60 s).
wait_for() { # text, file, pid
	local i
	for ((i = 0; i < 600; i++)); do
		grep -qF -- "$1" "$2" 2>/dev/null && return 0
		kill -0 "$3" 2>/dev/null || return 1
		sleep 0.1
	done
	return 1
}

# Runs a pipeline; its output in $work/out.log, exit code in $rc.
launch() {
	timeout 120 gst-launch-1.0 "$@" >"$work/out.log" 2>&1
	rc=$?
}

# The blocks a run of gst-launch-1.0 -m reported dropped or lost: the
# dropped count of the element's last QoS message (frames dropped plus
# blocks the module counted lost, running totals), 0 when it posted none.
# A frame missing from the files beyond these was skipped silently.
reported() {
	local n
	n=$(grep -o 'from element "zqgevsrc0" (qos): .*dropped=(guint64)[0-9]*' "$work/out.log" |
		tail -1 | sed 's/.*dropped=(guint64)//')
	echo "${n:-0}"
}

# 50 frames through videoconvert and pngenc, checked against camsim.
pngs() { # dir, width, height, format, extra element properties...
	local dir=$1 w=$2 h=$3 f=$4
	shift 4
	mkdir -p "$dir"
	launch -m zqgevsrc simulate=true width="$w" height="$h" pixel-format="$f" "$@" \
		num-buffers=50 ! videoconvert ! pngenc ! multifilesink location="$dir/frame-%05d.png"
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline ($f $*) exit $rc"; }
}

case $case_ in
inspect)
	gst-inspect-1.0 zqgevsrc >"$work/inspect.log" 2>&1 || { cat "$work/inspect.log"; fail "gst-inspect-1.0 zqgevsrc"; }
	cat "$work/inspect.log"
	for p in device iface simulate camera slot camera-ip host-ip port width height pixel-format \
		packet-size resend resend-threshold resend-retries buffers pool-fps pool-ms pool-limit \
		timeout drop-incomplete stats; do
		grep -Eq "^  $p +:" "$work/inspect.log" || fail "no property $p"
	done
	grep -q "GstPushSrc" "$work/inspect.log" || fail "not a GstPushSrc"
	# The ranges the element really takes, as gst-inspect shows them.
	while read -r p range; do
		got=$(awk -v p="$p" '$1 == p && $2 == ":" { on = 1; next }
			on && /Range:/ { sub(/.*Range: */, ""); sub(/ *Default:.*/, ""); gsub(/  +/, " "); print; exit }' \
			"$work/inspect.log")
		[ "$got" = "$range" ] || fail "$p: range \"$got\", not \"$range\""
	done <<'EOF'
slot 0 - 49
port 1 - 65535
resend-threshold 0 - 255
resend-retries 0 - 255
buffers 0 - 1024
pool-fps 0 - 1e+07
pool-ms 0.001 - 1000000
pool-limit 1 - 4096
packet-size 0 - 9012
simulate-fps 0 - 100000
simulate-loss 0 - 1
EOF
	# Past either end GLib refuses the value and names the property; at
	# the top of each range a whole run goes through.
	launch zqgevsrc simulate=true slot=50 port=0 resend-threshold=256 resend-retries=256 \
		buffers=1025 pool-fps=-1 pool-ms=0 pool-limit=0 pool-limit=4097 packet-size=9013 \
		simulate-fps=100001 simulate-loss=-0.5 simulate-loss=1.5 num-buffers=1 ! fakesink
	for pv in slot=50 port=0 resend-threshold=256 resend-retries=256 buffers=1025 \
		pool-fps=-1.000000 pool-ms=0.000000 pool-limit=0 pool-limit=4097 packet-size=9013 \
		simulate-fps=100001.000000 simulate-loss=-0.500000 simulate-loss=1.500000; do
		grep -F "value \"${pv#*=}\" of type '" "$work/out.log" | grep -qF "for property '${pv%%=*}'" ||
			{ cat "$work/out.log"; fail "$pv: not refused as out of range"; }
	done
	GST_DEBUG="zqgevsrc:INFO" launch zqgevsrc simulate=true width=64 height=8 slot=49 port=65535 \
		resend-threshold=255 resend-retries=255 buffers=1024 simulate-fps=100000 packet-size=8964 \
		num-buffers=2 ! fakesink
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "the top of the ranges: exit $rc"; }
	grep -q "grabbing slot 49 " "$work/out.log" && grep -q "pool 1024 buffers (given), resend threshold 255" "$work/out.log" ||
		{ cat "$work/out.log"; fail "the top of the ranges not taken"; }
	gst-inspect-1.0 zqgev | grep -q zqgevsrc || fail "plugin zqgev does not list zqgevsrc"
	;;
pattern)
	# The issue's pipeline as it stands, then two more pixel formats.
	mkdir -p "$work/plain"
	launch -m zqgevsrc simulate=true num-buffers=50 ! videoconvert ! pngenc ! \
		multifilesink location="$work/plain/frame-%05d.png"
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline exit $rc"; }
	# A live source drops what a busy machine cannot take in time (the
	# module counts those blocks lost, the element reports them): every
	# file must be camsim's frame of its block, the blocks rising, no more
	# skipped than reported.
	"$png_check" "$work/plain" 50 640 480 Mono8 --gaps "$(reported)" || fail "Mono8 frames"
	pngs "$work/rgb" 160 120 RGB8
	"$png_check" "$work/rgb" 50 160 120 RGB8 --gaps "$(reported)" || fail "RGB8 frames"
	# An odd width: lines are packed, GStreamer's default stride is not.
	GST_DEBUG="zqgevsrc:INFO" pngs "$work/mono16" 161 100 Mono16
	"$png_check" "$work/mono16" 50 161 100 Mono16 --gaps "$(reported)" || fail "Mono16 frames"
	grep -q "lines packed" "$work/out.log" || { cat "$work/out.log"; fail "videoconvert: lines not packed"; }
	# A sink that takes no GstVideoMeta: the lines of an odd width go out at
	# GStreamer's own stride, which rawvideoparse takes as it reads.
	for fr in "Mono8 gray8 GRAY8 161 100" "RGB8 rgb RGB 161 50" "Mono16 gray16-le GRAY16_BE 161 40"; do
		read -r f raw png w h <<<"$fr"
		mkdir -p "$work/file-$f"
		GST_DEBUG="zqgevsrc:INFO" launch -m zqgevsrc simulate=true width="$w" height="$h" \
			pixel-format="$f" num-buffers=20 ! filesink location="$work/file-$f/frames.raw"
		[ $rc -eq 0 ] || { cat "$work/out.log"; fail "$f to filesink: exit $rc"; }
		grep -q "lines at GStreamer's stride" "$work/out.log" ||
			{ cat "$work/out.log"; fail "$f to filesink: lines not at GStreamer's stride"; }
		gaps=$(reported)
		launch filesrc location="$work/file-$f/frames.raw" ! rawvideoparse width="$w" height="$h" \
			format="$raw" ! videoconvert ! video/x-raw,format="$png" ! pngenc ! \
			multifilesink location="$work/file-$f/frame-%05d.png"
		[ $rc -eq 0 ] || { cat "$work/out.log"; fail "$f from the file: exit $rc"; }
		"$png_check" "$work/file-$f" 20 "$w" "$h" "$f" --gaps "$gaps" || fail "$f frames in the file"
	done
	# Caps by pixel format.
	for fc in "Mono8 video/x-raw, format=(string)GRAY8" \
		"Mono16 video/x-raw, format=(string)GRAY16_LE" \
		"RGB8 video/x-raw, format=(string)RGB" \
		"BGR8 video/x-raw, format=(string)BGR" \
		"BayerRG8 video/x-bayer, format=(string)rggb" \
		"BayerGR8 video/x-bayer, format=(string)grbg"; do
		f=${fc%% *} want=${fc#* }
		launch -v zqgevsrc simulate=true pixel-format="$f" width=64 height=48 \
			simulate-fps=50 num-buffers=2 ! fakesink
		[ $rc -eq 0 ] || { cat "$work/out.log"; fail "$f pipeline exit $rc"; }
		grep -F "caps = $want, width=(int)64, height=(int)48, framerate=(fraction)50/1" \
			"$work/out.log" >/dev/null || { cat "$work/out.log"; fail "$f: no caps $want"; }
	done
	;;
loss)
	# Loss with resend on: every frame recovered, still camsim's.  Frames
	# with missing packets would go out too (drop-incomplete=false) and
	# fail the check.
	pngs "$work/resend" 320 240 Mono8 simulate-loss=0.02 resend=true drop-incomplete=false
	"$png_check" "$work/resend" 50 320 240 Mono8 --gaps "$(reported)" || fail "frames with loss and resend"
	# Loss with resend off: incomplete frames are dropped and reported (an
	# element message and a QoS message each); the 50 that go out are
	# complete frames of later blocks.
	mkdir -p "$work/noresend"
	launch -m zqgevsrc simulate=true width=320 height=240 simulate-loss=0.02 resend=false \
		num-buffers=50 ! videoconvert ! pngenc ! \
		multifilesink location="$work/noresend/frame-%05d.png"
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline without resend exit $rc"; }
	"$png_check" "$work/noresend" 50 320 240 Mono8 --gaps "$(reported)" || fail "frames without resend"
	lost=$(grep -c 'zqgevsrc-frame-lost, reason=(string)incomplete' "$work/out.log")
	qos=$(grep -c 'Got message #[0-9]* from element "zqgevsrc0" (qos)' "$work/out.log")
	echo "without resend: $lost incomplete frames reported, $qos QoS messages, $(reported) dropped"
	[ "$lost" -gt 0 ] || { cat "$work/out.log"; fail "no incomplete frame reported"; }
	[ "$qos" -ge "$lost" ] || fail "$qos QoS messages for $lost lost frames"
	grep -q 'missing-packets=(uint)[1-9]' "$work/out.log" || fail "no missing packets in the message"
	# The QoS message's dropped count is the element message's frames
	# dropped plus blocks lost.
	last=$(grep -o 'zqgevsrc-frame-lost, .*' "$work/out.log" | tail -1)
	d=$(echo "$last" | sed -n 's/.*dropped=(guint64)\([0-9]*\).*/\1/p')
	l=$(echo "$last" | sed -n 's/.*lost-blocks=(guint64)\([0-9]*\).*/\1/p')
	[ "$(reported)" -eq $((d + l)) ] || fail "QoS dropped $(reported), not $d dropped + $l lost"
	# Incomplete frames passed on (drop-incomplete=false) are reported each
	# as well, and count as processed, not dropped.
	launch -m zqgevsrc simulate=true width=320 height=240 simulate-loss=0.02 resend=false \
		drop-incomplete=false num-buffers=30 ! fakesink
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline with drop-incomplete=false exit $rc"; }
	lost=$(grep -c 'zqgevsrc-frame-lost, reason=(string)incomplete' "$work/out.log")
	last=$(grep -o 'zqgevsrc-frame-lost, .*' "$work/out.log" | tail -1)
	echo "passed on: $lost incomplete frames reported; $last"
	[ "$lost" -gt 0 ] || { cat "$work/out.log"; fail "drop-incomplete=false: no incomplete frame reported"; }
	echo "$last" | grep -q "incomplete=(guint64)$lost, .*dropped=(guint64)0," ||
		fail "drop-incomplete=false: $lost messages, but $last"
	;;
iface)
	# camsim in one namespace, the pipeline with iface= in the other, over
	# a veth pair, 1 % loss and resend on.
	ns=zg$$
	if [ "$(id -u)" -ne 0 ] || ! ip netns add "${ns}c" 2>/dev/null; then
		echo "skipped: needs root and network namespaces"
		ns=""
		exit 77
	fi
	ip netns add "${ns}h" &&
		ip link add "${ns}v0" netns "${ns}h" type veth peer name "${ns}v1" netns "${ns}c" &&
		ip -n "${ns}h" addr add 10.78.0.1/24 dev "${ns}v0" &&
		ip -n "${ns}c" addr add 10.78.0.2/24 dev "${ns}v1" &&
		ip -n "${ns}h" link set "${ns}v0" up && ip -n "${ns}c" link set "${ns}v1" up || {
		echo "skipped: cannot set up the veth pair"
		exit 77
	}
	mkdir -p "$work/iface"
	ip netns exec "${ns}h" env GST_PLUGIN_PATH="$GST_PLUGIN_PATH" GST_REGISTRY="$GST_REGISTRY" \
		timeout 120 gst-launch-1.0 -m -v zqgevsrc iface="${ns}v0" camera-ip=10.78.0.2 width=320 \
		height=240 pixel-format=Mono8 num-buffers=40 ! identity silent=false ! videoconvert ! pngenc ! \
		multifilesink location="$work/iface/frame-%05d.png" >"$work/out.log" 2>&1 &
	pipe=$!
	# The slot listens once the element has started: the live pipeline
	# then needs no preroll.  camsim streams until the pipeline has its
	# frames, however many blocks a busy machine does not take in time.
	wait_for "does not need PREROLL" "$work/out.log" $pipe ||
		{ wait $pipe; cat "$work/out.log"; fail "the pipeline did not start"; }
	ip netns exec "${ns}c" "$zqgev" camsim --host-ip 10.78.0.1 --camera-ip 10.78.0.2 \
		--width 320 --height 240 --frames 0 --fps 60 --loss 0.01 --seed 5 \
		--no-progress >"$work/camsim.log" 2>&1 &
	cam_pid=$!
	wait $pipe
	rc=$?
	kill -TERM $cam_pid
	wait $cam_pid
	crc=$?
	cam_pid=""
	cat "$work/camsim.log"
	[ $crc -eq 0 ] || fail "camsim exit $crc"
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline exit $rc"; }
	grep -Eq '\| Resend commands +\| +[1-9][0-9]* \|' "$work/camsim.log" ||
		fail "no resend command reached camsim"
	# camsim over UDP starts at block 1; a busy machine may not take every
	# block in time (the module counts it lost), the rest must be camsim's.
	"$png_check" "$work/iface" 40 320 240 Mono8 --gaps "$(reported)" || fail "frames over the veth pair"
	# Nothing announces camsim's 60 fps here: the first caps say an unknown
	# rate (0/1) and frames go out at once; the caps that follow take the
	# rate from the module's statistics.
	rates=$(grep -o 'zqgevsrc0.GstPad:src: caps = video/x-raw.*framerate=(fraction)[0-9/]*' \
		"$work/out.log" | sed 's/.*framerate=(fraction)//' | tr '\n' ' ')
	echo "frame rates in the caps: $rates"
	[ "${rates%% *}" = 0/1 ] || fail "first caps with frame rate ${rates%% *}, not 0/1"
	rate=$(echo "$rates" | awk '{ print $2 }')
	awk -v r="$rate" 'BEGIN { split(r, f, "/"); v = f[2] ? f[1] / f[2] : 0; exit !(v > 50 && v < 70) }' ||
		fail "frame rate $rate, not about 60"
	first=$(grep -n 'zqgevsrc0.GstPad:src: caps = .*framerate=(fraction)[1-9]' "$work/out.log" |
		head -1 | cut -d: -f1)
	before=$(head -n "$((${first:-1} - 1))" "$work/out.log" | grep -c 'identity0: last-message = chain')
	echo "frames pushed before the rate was known: $before"
	[ "$before" -ge 1 ] || fail "the first frames were held until the rate was known"
	;;
camera)
	# camera= against Aravis's fake camera over a veth pair: the element
	# takes control, sets the geometry and the packet size (the camera's
	# count, the IP datagram, as grab --camera takes it), points the stream
	# at the host and starts acquisition; at the end acquisition is off and
	# control free.
	# Then the camera is killed mid-stream: an error, not a hang.
	fake=${ARV_FAKE_CAMERA:-arv-fake-gv-camera-0.8}
	command -v "$fake" >/dev/null || { echo "skipped: $fake not installed"; exit 77; }
	ns=zk$$
	if [ "$(id -u)" -ne 0 ] || ! ip netns add "${ns}c" 2>/dev/null; then
		echo "skipped: needs root and network namespaces"
		ns=""
		exit 77
	fi
	ip netns add "${ns}h" &&
		ip link add "${ns}v0" netns "${ns}h" type veth peer name "${ns}v1" netns "${ns}c" &&
		ip -n "${ns}h" addr add 10.79.0.1/24 dev "${ns}v0" &&
		ip -n "${ns}c" addr add 10.79.0.2/24 dev "${ns}v1" &&
		ip -n "${ns}h" link set lo up && ip -n "${ns}c" link set lo up &&
		ip -n "${ns}h" link set "${ns}v0" up && ip -n "${ns}c" link set "${ns}v1" up || {
		echo "skipped: cannot set up the veth pair"
		exit 77
	}
	ip netns exec "${ns}c" "$fake" -i 10.79.0.2 >"$work/fake.log" 2>&1 &
	fake_pid=$!
	in_host() { ip netns exec "${ns}h" env GST_PLUGIN_PATH="$GST_PLUGIN_PATH" GST_REGISTRY="$GST_REGISTRY" "$@"; }
	mkdir -p "$work/cam"
	ok=0
	for try in 1 2 3 4 5 6 7 8 9 10; do # the fake camera takes a moment to answer
		in_host timeout 60 gst-launch-1.0 -m zqgevsrc camera=10.79.0.2 iface="${ns}v0" \
			width=320 height=240 packet-size=1000 resend=false num-buffers=30 ! videoconvert ! pngenc ! \
			multifilesink location="$work/cam/frame-%05d.png" >"$work/out.log" 2>&1 && { ok=1; break; }
		grep -q "not found\|no camera\|did not answer" "$work/out.log" || break
		sleep 0.5
	done
	[ $ok -eq 1 ] || { cat "$work/out.log" "$work/fake.log"; fail "pipeline with camera="; }
	"$png_check" "$work/cam" 30 320 240 Mono8 --aravis-ramp --gaps "$(reported)" ||
		fail "the fake camera's frames"
	if [ -n "$ctl" ]; then
		in_host "$ctl" state 10.79.0.2 10.79.0.1 >"$work/state" 2>&1 || { cat "$work/state"; fail "camera state"; }
		cat "$work/state"
		grep -qx "control free" "$work/state" || fail "control not released"
		grep -qx "acquisition 0" "$work/state" || fail "acquisition left on"
		grep -qx "packet size 1000" "$work/state" || fail "packet-size=1000 not the camera's packet size"
	fi
	# The camera killed while the pipeline plays.
	in_host timeout 60 gst-launch-1.0 zqgevsrc camera=10.79.0.2 iface="${ns}v0" resend=false ! \
		fakesink >"$work/gone.log" 2>&1 &
	pipe=$!
	# Playing: the element has the camera and waits for its frames.
	wait_for "New clock" "$work/gone.log" $pipe ||
		{ cat "$work/gone.log"; fail "the camera gone: the pipeline did not start"; }
	sleep 1
	kill -KILL "$fake_pid"
	wait "$fake_pid" 2>/dev/null
	fake_pid=""
	start=$(date +%s)
	wait $pipe
	rc=$?
	took=$(($(date +%s) - start))
	grep "^ERROR: from element" "$work/gone.log" | head -2
	[ $rc -ne 0 ] && [ $rc -ne 124 ] || { cat "$work/gone.log"; fail "the camera gone: exit $rc"; }
	grep -q "stopped answering on its control channel\|no frame from the camera" "$work/gone.log" ||
		{ cat "$work/gone.log"; fail "the camera gone: no error saying so"; }
	echo "camera killed: the pipeline failed after $took s"
	;;
bad-properties)
	# Each must end in an error with the library's sentence, never a crash.
	while IFS='|' read -r props want; do
		# shellcheck disable=SC2086
		launch zqgevsrc $props num-buffers=2 ! fakesink
		# gst-launch-1.0 exits 1 for a pipeline it cannot build, 255 for one
		# that fails; a signal would be 128 and more.
		[ $rc -eq 1 ] || [ $rc -eq 255 ] || { cat "$work/out.log"; fail "$props: exit $rc"; }
		grep -F -- "$want" "$work/out.log" >/dev/null || { cat "$work/out.log"; fail "$props: no \"$want\""; }
		# The element's error alone, no generic one of GstBaseSrc after it.
		n=$(grep -c "^ERROR: from element" "$work/out.log")
		[ "$n" -le 1 ] || { cat "$work/out.log"; fail "$props: $n errors"; }
		echo "$props: $want"
	done <<'EOF'
|give exactly one of device, iface and simulate
simulate=true device=/dev/null|give exactly one of device, iface and simulate
simulate=true pixel-format=Foo|unknown pixel format "Foo"
simulate=true packet-size=9000|packet size 9000 must be 1 to 8964 bytes
simulate=true simulate-fps=0|frame rate 0
simulate=true camera=10.0.0.2|simulate takes no camera
device=/dev/null camera-ip=10.0.0.2 host-ip=10.0.0.1 width=64 height=64 packet-size=9000|larger than the payload of a jumbo frame
simulate=true camera-ip=10.0.0.2|simulate takes no camera or host address
simulate=true width=abc|could not set property "width"
device=/dev/null camera-ip=10.0.0.2 host-ip=10.0.0.1|give the image's width and height
device=/dev/null camera-ip=1.2.3.999 host-ip=10.0.0.1 width=64 height=64|camera address "1.2.3.999" is not an IPv4 address
device=/dev/null camera-ip=10.0.0.2 host-ip=10.0.0.1 width=64 height=64|not a zqgevmodule device (ENOTTY)
device=/nonexistent/zqgev0 camera-ip=10.0.0.2 host-ip=10.0.0.1 width=64 height=64|cannot open /nonexistent/zqgev0
iface=nosuchif0 camera-ip=10.0.0.2 width=64 height=64|no network interface "nosuchif0"
EOF
	# A stream that never comes (root: the packet socket on lo), failing
	# while it plays: the element's error alone again.
	if [ "$(id -u)" -eq 0 ]; then
		launch zqgevsrc iface=lo camera-ip=127.0.0.2 width=64 height=8 timeout=300 ! fakesink
		[ $rc -eq 1 ] && grep -q "no frame from the camera for 300 ms" "$work/out.log" ||
			{ cat "$work/out.log"; fail "no stream: exit $rc"; }
		n=$(grep -c "^ERROR: from element" "$work/out.log")
		[ "$n" -eq 1 ] || { cat "$work/out.log"; fail "no stream: $n errors"; }
	fi
	# A node of major 120 with no module behind it, and one the user may
	# not open (root makes them; an unprivileged user opens the second).
	if [ "$(id -u)" -eq 0 ] && ! grep -q "^120 " /proc/devices && mknod "$work/zqgev0" c 120 0; then
		node="device=$work/zqgev0 camera-ip=10.0.0.2 host-ip=10.0.0.1 width=64 height=64"
		# shellcheck disable=SC2086
		launch zqgevsrc $node ! fakesink
		grep -F "the zqgevmodule kernel module is not loaded" "$work/out.log" ||
			{ cat "$work/out.log"; fail "no module: no error saying so"; }
		chmod 600 "$work/zqgev0"
		chmod 755 "$work"
		# shellcheck disable=SC2086
		timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups \
			env GST_REGISTRY="$work/nobody.bin" HOME="$work" \
			gst-launch-1.0 zqgevsrc $node ! fakesink >"$work/out.log" 2>&1
		grep -F "permission denied: the node's group or mode does not let you open it" \
			"$work/out.log" || { cat "$work/out.log"; fail "no permission: no error saying so"; }
	fi
	;;
debug)
	# The element's own log at every level, everyone's warnings: no
	# warning or error in a whole run.
	GST_DEBUG="*:WARNING,zqgevsrc:LOG" launch zqgevsrc simulate=true width=320 height=240 \
		num-buffers=30 ! videoconvert ! fakesink
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline exit $rc"; }
	grep -q " zqgevsrc .*grabbing slot 0" "$work/out.log" || { cat "$work/out.log"; fail "the element's log is missing"; }
	if grep -E "^[0-9:.]+ +[0-9]+ +0x[0-9a-f]+ (WARN|ERROR|FIXME) " "$work/out.log"; then
		fail "warnings under GST_DEBUG"
	fi
	n=$(grep -c " zqgevsrc .*block [0-9]* (ok" "$work/out.log")
	echo "frames in the element's log: $n"
	[ "$n" -eq 30 ] || fail "$n frames logged, not 30"
	# The pool and resend threshold that zqgev demo chooses for the same
	# stream, unless given.
	for case_args in "simulate=true|" \
		"simulate=true width=64 height=48 simulate-fps=2000|--width 64 --height 48 --fps 2000" \
		"simulate=true width=1920 height=1080 pixel-format=Mono16 simulate-fps=400|--width 1920 --height 1080 --pixel-format Mono16 --fps 400"; do
		props=${case_args%%|*} args=${case_args#*|}
		# shellcheck disable=SC2086
		"$zqgev" demo --frames 1 --no-save --no-progress $args >"$work/demo.log" 2>&1
		pool=$(sed -n 's/^zqgev demo: pool //p' "$work/demo.log")
		threshold=$(sed -n 's/.*, resend threshold \([0-9]*\),.*/\1/p' "$work/demo.log")
		[ -n "$pool" ] && [ -n "$threshold" ] || { cat "$work/demo.log"; fail "no pool in the demo's output"; }
		# shellcheck disable=SC2086
		GST_DEBUG="zqgevsrc:INFO" launch zqgevsrc $props num-buffers=2 ! fakesink
		[ $rc -eq 0 ] || { cat "$work/out.log"; fail "$props: pipeline exit $rc"; }
		grep -F "pool $pool, resend threshold $threshold" "$work/out.log" ||
			{ cat "$work/demo.log" "$work/out.log"; fail "$props: not the demo's pool $pool and threshold $threshold"; }
	done
	GST_DEBUG="zqgevsrc:INFO" launch zqgevsrc simulate=true buffers=5 resend-threshold=0 num-buffers=2 ! fakesink
	grep -F "pool 5 buffers (given), resend threshold 0" "$work/out.log" ||
		{ cat "$work/out.log"; fail "buffers and resend-threshold not taken"; }
	;;
leaks)
	# The leaks tracer lists every GstObject and GstMiniObject still alive
	# at exit: a whole run, and a run stopped in the middle by ^C.
	for mode in eos interrupt; do
		if [ $mode = eos ]; then
			GST_TRACERS=leaks GST_DEBUG="GST_TRACER:7,leaks:7" launch zqgevsrc simulate=true \
				width=320 height=240 num-buffers=40 ! videoconvert ! fakesink
		else
			# One SIGINT to gst-launch alone: timeout(1) would signal its
			# whole process group a second time, and a second ^C kills
			# gst-launch before the EOS it forces has gone through.
			GST_TRACERS=leaks GST_DEBUG="GST_TRACER:7,leaks:7" \
				gst-launch-1.0 -e zqgevsrc simulate=true width=320 height=240 ! \
				videoconvert ! fakesink >"$work/out.log" 2>&1 &
			pid=$!
			# Playing, so gst-launch's ^C handler is in place.
			wait_for "New clock" "$work/out.log" $pid ||
				{ cat "$work/out.log"; fail "$mode: the pipeline did not start"; }
			sleep 1
			kill -INT $pid
			wait $pid
			rc=$?
			grep -q "handling interrupt" "$work/out.log" || fail "$mode: no interrupt"
		fi
		[ $rc -eq 0 ] || { cat "$work/out.log"; fail "$mode: pipeline exit $rc"; }
		grep -q "destroying tracer, checking for leaks" "$work/out.log" ||
			{ cat "$work/out.log"; fail "$mode: the leaks tracer did not run"; }
		if grep -E "Leaks detected|object-alive, type-name=\(string\)[A-Za-z]" "$work/out.log" ||
			! grep -q "listed 0 alive objects" "$work/out.log"; then
			fail "$mode: objects alive at exit"
		fi
		echo "$mode: no GStreamer object alive at exit"
	done
	;;
*)
	fail "unknown case $case_"
	;;
esac
echo OK
