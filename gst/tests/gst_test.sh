#!/usr/bin/env bash
# zqgevsrc in real gst-launch-1.0 pipelines.  GST_PLUGIN_PATH points at the
# build tree's plugin; the registry lives in a fresh directory so no other
# copy of the plugin is picked up.
#   gst_test.sh CASE PNG_CHECK ZQGEV
# Cases: inspect, pattern, loss, iface, bad-properties, debug, leaks.
set -u
case_=$1 png_check=$2 zqgev=$3
work=$(mktemp -d)
ns=""
cleanup() {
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

# Runs a pipeline; its output in $work/out.log, exit code in $rc.
launch() {
	timeout 120 gst-launch-1.0 "$@" >"$work/out.log" 2>&1
	rc=$?
}

# 50 frames through videoconvert and pngenc, checked against camsim.
pngs() { # dir, width, height, format, extra element properties...
	local dir=$1 w=$2 h=$3 f=$4
	shift 4
	mkdir -p "$dir"
	launch zqgevsrc simulate=true width="$w" height="$h" pixel-format="$f" "$@" \
		num-buffers=50 ! videoconvert ! pngenc ! multifilesink location="$dir/frame-%05d.png"
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline ($f $*) exit $rc"; }
}

case $case_ in
inspect)
	gst-inspect-1.0 zqgevsrc >"$work/inspect.log" 2>&1 || { cat "$work/inspect.log"; fail "gst-inspect-1.0 zqgevsrc"; }
	cat "$work/inspect.log"
	for p in device iface simulate slot camera-ip host-ip port width height pixel-format \
		packet-size resend resend-threshold buffers timeout drop-incomplete stats; do
		grep -Eq "^  $p +:" "$work/inspect.log" || fail "no property $p"
	done
	grep -q "GstPushSrc" "$work/inspect.log" || fail "not a GstPushSrc"
	gst-inspect-1.0 zqgev | grep -q zqgevsrc || fail "plugin zqgev does not list zqgevsrc"
	;;
pattern)
	# The issue's pipeline as it stands, then two more pixel formats.
	mkdir -p "$work/plain"
	launch zqgevsrc simulate=true num-buffers=50 ! videoconvert ! pngenc ! \
		multifilesink location="$work/plain/frame-%05d.png"
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline exit $rc"; }
	"$png_check" "$work/plain" 50 640 480 Mono8 || fail "Mono8 frames"
	pngs "$work/rgb" 160 120 RGB8
	"$png_check" "$work/rgb" 50 160 120 RGB8 || fail "RGB8 frames"
	# An odd width: lines are packed, GStreamer's default stride is not.
	pngs "$work/mono16" 161 100 Mono16
	"$png_check" "$work/mono16" 50 161 100 Mono16 || fail "Mono16 frames"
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
	# Loss with resend on: every frame recovered, still camsim's.
	pngs "$work/resend" 320 240 Mono8 simulate-loss=0.02 resend=true
	"$png_check" "$work/resend" 50 320 240 Mono8 || fail "frames with loss and resend"
	# Loss with resend off: incomplete frames are dropped and reported (an
	# element message and a QoS message each); the 50 that go out are
	# complete frames of later blocks.
	mkdir -p "$work/noresend"
	launch -m zqgevsrc simulate=true width=320 height=240 simulate-loss=0.02 resend=false \
		num-buffers=50 ! videoconvert ! pngenc ! \
		multifilesink location="$work/noresend/frame-%05d.png"
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline without resend exit $rc"; }
	"$png_check" "$work/noresend" 50 320 240 Mono8 --gaps || fail "frames without resend"
	lost=$(grep -c 'zqgevsrc-frame-lost, reason=(string)incomplete' "$work/out.log")
	qos=$(grep -c 'Got message #[0-9]* from element "zqgevsrc0" (qos)' "$work/out.log")
	echo "without resend: $lost incomplete frames reported, $qos QoS messages"
	[ "$lost" -gt 0 ] || { cat "$work/out.log"; fail "no incomplete frame reported"; }
	[ "$qos" -ge "$lost" ] || fail "$qos QoS messages for $lost lost frames"
	grep -q 'missing-packets=(uint)[1-9]' "$work/out.log" || fail "no missing packets in the message"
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
		timeout 120 gst-launch-1.0 -m zqgevsrc iface="${ns}v0" camera-ip=10.78.0.2 width=320 \
		height=240 pixel-format=Mono8 num-buffers=40 ! videoconvert ! pngenc ! \
		multifilesink location="$work/iface/frame-%05d.png" >"$work/out.log" 2>&1 &
	pipe=$!
	sleep 2
	ip netns exec "${ns}c" "$zqgev" camsim --host-ip 10.78.0.1 --camera-ip 10.78.0.2 \
		--width 320 --height 240 --frames 60 --fps 60 --loss 0.01 --seed 5 \
		--no-progress >"$work/camsim.log" 2>&1
	wait $pipe
	rc=$?
	cat "$work/camsim.log"
	[ $rc -eq 0 ] || { cat "$work/out.log"; fail "pipeline exit $rc"; }
	grep -Eq '\| Resend commands +\| +[1-9][0-9]* \|' "$work/camsim.log" ||
		fail "no resend command reached camsim"
	# camsim over UDP starts at block 1: the first 40 blocks, all complete.
	"$png_check" "$work/iface" 40 320 240 Mono8 || fail "frames over the veth pair"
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
		echo "$props: $want"
	done <<'EOF'
|give exactly one of device, iface and simulate
simulate=true device=/dev/null|give exactly one of device, iface and simulate
simulate=true slot=50|slot 50 does not exist: slots are 0 to 49
simulate=true pixel-format=Foo|unknown pixel format "Foo"
simulate=true simulate-loss=2|loss must be a probability from 0 to 1
simulate=true buffers=0|buffer count 0
simulate=true packet-size=0|packet size 0
simulate=true camera-ip=10.0.0.2|simulate takes no camera or host address
simulate=true resend-threshold=300|resend threshold 300 is above 255
simulate=true width=abc|could not set property "width"
device=/dev/null camera-ip=10.0.0.2 host-ip=10.0.0.1|give the image's width and height
device=/dev/null camera-ip=1.2.3.999 host-ip=10.0.0.1 width=64 height=64|camera address "1.2.3.999" is not an IPv4 address
device=/dev/null camera-ip=10.0.0.2 host-ip=10.0.0.1 width=64 height=64 port=70000|stream port 70000 is not a port
device=/dev/null camera-ip=10.0.0.2 host-ip=10.0.0.1 width=64 height=64|not a zqgevmodule device (ENOTTY)
device=/nonexistent/zqgev0 camera-ip=10.0.0.2 host-ip=10.0.0.1 width=64 height=64|cannot open /nonexistent/zqgev0
iface=nosuchif0 camera-ip=10.0.0.2 width=64 height=64|no network interface "nosuchif0"
EOF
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
	;;
leaks)
	# The leaks tracer lists every GstObject and GstMiniObject still alive
	# at exit: a whole run, and a run stopped in the middle by ^C.
	for mode in eos interrupt; do
		if [ $mode = eos ]; then
			GST_TRACERS=leaks GST_DEBUG="GST_TRACER:7,leaks:7" launch zqgevsrc simulate=true \
				width=320 height=240 num-buffers=40 ! videoconvert ! fakesink
		else
			GST_TRACERS=leaks GST_DEBUG="GST_TRACER:7,leaks:7" timeout --preserve-status -s INT 2 \
				gst-launch-1.0 -e zqgevsrc simulate=true width=320 height=240 ! \
				videoconvert ! fakesink >"$work/out.log" 2>&1
			rc=$?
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
