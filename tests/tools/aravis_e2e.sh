#!/usr/bin/env bash
# zqgev grab --iface against an independent camera: Aravis's fake GigE Vision
# camera in one network namespace, the grab in another, a veth pair between.
# aravis_ctl sets the camera up over GVCP through libaravis and holds the
# device (its heartbeat keeps the camera streaming) for the whole grab; the
# saved frames are checked against the camera's ramp, block by block, across
# the wrap of its 16-bit block ids (it starts at 65401).  No loss: the fake
# camera ignores resend requests.
# Needs root, network namespaces and arv-fake-gv-camera-0.8; skipped (77)
# without.
set -u
zqgev=$1
ctl=$2
fake=${ARV_FAKE_CAMERA:-arv-fake-gv-camera-0.8}
width=320 height=240 fps=100 frames=200 first_id=65401 port=50010
# The camera's packet size is the IP datagram; 36 bytes of IP, UDP and
# stream headers leave 1364 data bytes.
packet_size=1400 data_bytes=1364
if ! command -v "$fake" >/dev/null; then
	echo "skipped: $fake not installed"
	exit 77
fi
. "$(dirname "$0")/netns.sh"
work=$(mktemp -d)
netns_test zqa 10.78.0

# Waits until FILE has a line matching RE or PID has exited.
wait_for() { # file re pid
	while ! grep -q "$2" "$1" 2>/dev/null; do
		kill -0 "$3" 2>/dev/null || return 1
		sleep 0.1
	done
}

ip netns exec "$cam" "$fake" -i 10.78.0.2 >"$work/fake.log" 2>&1 &
fake_pid=$!
pids+=("$fake_pid")

ip netns exec "$host" "$zqgev" grab --iface "${ns}v0" --camera-ip 10.78.0.2 --port $port \
	--width $width --height $height --pixel-format Mono8 --packet-size $data_bytes \
	--no-resend --frames $frames --stall 10 --save-all --no-progress \
	--out "$work/out" >"$work/grab.log" 2>&1 &
grab=$!
pids+=("$grab")
wait_for "$work/grab.log" "^zqgev grab: slot" $grab || {
	cat "$work/grab.log"
	echo "FAILED: the grab did not start"
	exit 1
}

# The camera answers GVCP once it is up; the control program retries on its
# own only once, so give it a few tries while the camera starts.
started=0
for try in 1 2 3 4 5 6 7 8 9 10; do
	ip netns exec "$host" "$ctl" control 10.78.0.2 10.78.0.1 $port $width $height \
		$fps $packet_size >"$work/ctl.log" 2>&1 &
	ctl_pid=$!
	if wait_for "$work/ctl.log" "^started" $ctl_pid; then
		started=1
		break
	fi
	wait $ctl_pid 2>/dev/null
	kill -0 $fake_pid 2>/dev/null || break
	sleep 0.5
done
if [ $started -eq 0 ]; then
	cat "$work/ctl.log" "$work/fake.log"
	echo "FAILED: could not set up and start the fake camera"
	exit 1
fi
pids+=("$ctl_pid")

wait $grab
rc=$?
kill $ctl_pid
wait $ctl_pid
ctl_rc=$?
cat "$work/grab.log"
echo "-- control:"
cat "$work/ctl.log"
[ $rc -eq 0 ] || { echo "FAILED: grab exit $rc"; exit 1; }
[ $ctl_rc -eq 0 ] || { echo "FAILED: control exit $ctl_rc"; exit 1; }
grep -Eq "\| Frames complete +\| +$frames \|" "$work/grab.log" ||
	{ echo "FAILED: not $frames complete frames"; exit 1; }
# A wrap that the module took for a gap would show up as a lost block.
grep -Eq '\| Blocks lost \(module statistics\) +\| +0 \|' "$work/grab.log" || { echo "FAILED: lost blocks"; exit 1; }
echo "-- frames:"
"$ctl" check "$work/out" $frames $width $height $first_id || { echo "FAILED: frame contents"; exit 1; }
echo "OK"
