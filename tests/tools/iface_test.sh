#!/usr/bin/env bash
# zqgev camsim and zqgev grab --iface over a real link: a veth pair between
# two fresh network namespaces (camera and host), 1 % loss, resend on.  The
# grab takes the stream through its packet socket, the module runs in user
# space, its resend frames go out on the link and camsim answers them.
# Needs root (namespaces, CAP_NET_RAW); skipped (77) without.
set -u
zqgev=$1
work=$(mktemp -d)
ns=zq$$
cam=${ns}c host=${ns}h
cleanup() {
	ip netns del "$cam" 2>/dev/null
	ip netns del "$host" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
if [ "$(id -u)" -ne 0 ] || ! ip netns add "$cam" 2>/dev/null; then
	echo "skipped: needs root and network namespaces"
	exit 77
fi
ip netns add "$host" &&
	ip link add "${ns}v0" netns "$host" type veth peer name "${ns}v1" netns "$cam" &&
	ip -n "$host" addr add 10.77.0.1/24 dev "${ns}v0" &&
	ip -n "$cam" addr add 10.77.0.2/24 dev "${ns}v1" &&
	ip -n "$host" link set "${ns}v0" up && ip -n "$cam" link set "${ns}v1" up || {
	echo "skipped: cannot set up the veth pair"
	exit 77
}

ip netns exec "$host" "$zqgev" grab --iface "${ns}v0" --camera-ip 10.77.0.2 \
	--width 320 --height 240 --pixel-format Mono8 --frames 40 --no-progress \
	--out "$work/out" >"$work/grab.log" 2>&1 &
grab=$!
sleep 1
ip netns exec "$cam" "$zqgev" camsim --host-ip 10.77.0.1 --camera-ip 10.77.0.2 \
	--width 320 --height 240 --frames 60 --fps 60 --loss 0.01 --seed 3 \
	--no-progress >"$work/camsim.log" 2>&1
wait $grab
rc=$?
cat "$work/grab.log" "$work/camsim.log"
[ $rc -eq 0 ] || { echo "FAILED: grab exit $rc"; exit 1; }
grep -Eq '\| Frames complete +\| +40 \|' "$work/grab.log" || { echo "FAILED: not 40 complete frames"; exit 1; }
# Loss was on, so resend commands must have reached camsim over the link.
grep -Eq '\| Resend commands +\| +[1-9][0-9]* \|' "$work/camsim.log" || { echo "FAILED: no resend command reached camsim"; exit 1; }
[ -f "$work/out/frame-000001.png" ] && [ -f "$work/out/frame-000040.png" ] || { echo "FAILED: frame files missing"; exit 1; }
echo "OK"
