#!/usr/bin/env bash
# zqgev.Grab(camera=...) against Aravis's fake camera over a veth pair: the
# module in user space on the host's end, the camera set up and acquiring
# through Aravis; frames checked against the camera's ramp
# p(x, y) = (x + y + block id) mod 255; afterwards acquisition is off and
# control free.  Needs root, namespaces and arv-fake-gv-camera-0.8 (77
# otherwise).
#   camera_test.sh PYTHON ARAVIS_CTL
set -u
python=$1 ctl=$2
fake=${ARV_FAKE_CAMERA:-arv-fake-gv-camera-0.8}
work=$(mktemp -d)
ns=zp$$
fake_pid=""
cleanup() {
	[ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
	ip netns del "${ns}c" 2>/dev/null
	ip netns del "${ns}h" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
command -v "$fake" >/dev/null || { echo "skipped: $fake not installed"; exit 77; }
if [ "$(id -u)" -ne 0 ] || ! ip netns add "${ns}c" 2>/dev/null; then
	echo "skipped: needs root and network namespaces"
	exit 77
fi
ip netns add "${ns}h" &&
	ip link add "${ns}v0" netns "${ns}h" type veth peer name "${ns}v1" netns "${ns}c" &&
	ip -n "${ns}h" addr add 10.80.0.1/24 dev "${ns}v0" &&
	ip -n "${ns}c" addr add 10.80.0.2/24 dev "${ns}v1" &&
	ip -n "${ns}h" link set lo up && ip -n "${ns}c" link set lo up &&
	ip -n "${ns}h" link set "${ns}v0" up && ip -n "${ns}c" link set "${ns}v1" up || {
	echo "skipped: cannot set up the veth pair"
	exit 77
}
ip netns exec "${ns}c" "$fake" -i 10.80.0.2 >"$work/fake.log" 2>&1 &
fake_pid=$!
ip netns exec "${ns}h" "$python" - "${ns}v0" <<'PY' || { cat "$work/fake.log"; echo "FAILED: the grab"; exit 1; }
import sys, time
import numpy as np
import zqgev

iface = sys.argv[1]
for attempt in range(20):  # the fake camera takes a moment to answer
    try:
        # packet_size: the camera's count, the IP datagram, as grab --camera.
        g = zqgev.Grab(camera="10.80.0.2", iface=iface, width=320, height=240,
                       packet_size=1000, resend=False, timeout_ms=5000)
        break
    except zqgev.Error as e:
        last = e
        time.sleep(0.5)
else:
    raise last
with g:
    assert (g.width, g.height, g.pixel_format) == (320, 240, "Mono8"), g
    ramp = np.add.outer(np.arange(240), np.arange(320))
    ids = []
    for f in g.frames(20):
        assert f.complete, f
        assert f.array.shape == (240, 320)
        np.testing.assert_array_equal(f.array, (ramp + f.block_id) % 255)
        ids.append(f.block_id)
    print(repr(g), "blocks", ids[0], "to", ids[-1], g.statistics())
PY
ip netns exec "${ns}h" "$ctl" state 10.80.0.2 10.80.0.1 >"$work/state" 2>&1 || { cat "$work/state"; echo "FAILED: camera state"; exit 1; }
cat "$work/state"
grep -qx "control free" "$work/state" || { echo "FAILED: control not released"; exit 1; }
grep -qx "acquisition 0" "$work/state" || { echo "FAILED: acquisition left on"; exit 1; }
grep -qx "packet size 1000" "$work/state" || { echo "FAILED: packet_size=1000 not the camera's packet size"; exit 1; }
echo OK
