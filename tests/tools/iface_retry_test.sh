#!/usr/bin/env bash
# Resend retries over a real link: camsim loses 5 % of its stream packets
# and 10 % of its retransmissions on a veth pair between two fresh network
# namespaces; zqgev grab --iface takes 1000 frames of 320 x 240 Mono8 (55
# packets each) with the tools' defaults (4 retries, threshold 4), then
# with no retries.  A frame loses 2.75 packets; each is asked for up to
# five times (rounds ended by the camera's resent leaders, the next
# leader, and the slot's retry timer when answers do not come back in
# time), so a share of about 0.1^5 of them stays lost: all 1000 frames
# complete in the runs measured (seeds 5-7, also 640 x 480 and 1024 x
# 1024), 994-998 with 2 retries before the timer.  The check asks for
# 99.5 %.  Without retries about one frame in four is incomplete.
# Needs root (namespaces, CAP_NET_RAW); skipped (77) without.
set -u
zqgev=$1
. "$(dirname "$0")/netns.sh"
work=$(mktemp -d)
netns_test zr 10.78.0

frames=1000
# Complete frames of one grab with the given retries (default: the tools').
complete_with() {
	local retries=$1 log=$work/grab-$1.log opt=()
	[ "$retries" = default ] || opt=(--resend-retries "$retries")
	ip netns exec "$host" "$zqgev" grab --iface "${ns}v0" --camera-ip 10.78.0.2 \
		--width 320 --height 240 --pixel-format Mono8 --frames $frames \
		"${opt[@]}" --buffers 32 --no-progress --no-save \
		>"$log" 2>&1 &
	local grab=$!
	wait_for_grab "$log" $grab >&2
	# A few blocks more than the grab takes: the last ones wait for a
	# later block to leave the engine.
	ip netns exec "$cam" "$zqgev" camsim --host-ip 10.78.0.1 --camera-ip 10.78.0.2 \
		--width 320 --height 240 --frames $((frames + 20)) --fps 100 \
		--loss 0.05 --resend-loss 0.1 --seed 5 --no-progress \
		>"$work/camsim-$retries.log" 2>&1
	wait $grab
	sed -nE 's/^\| Frames complete +\| +([0-9]+) \|$/\1/p' "$log"
}

with=$(complete_with default)
without=$(complete_with 0)
echo "frames complete of $frames: $with with the default retries, $without without"
[ -n "$with" ] && [ -n "$without" ] || {
	cat "$work"/*.log
	echo "FAILED: no summary"
	exit 1
}
[ "$with" -ge $((frames * 995 / 1000)) ] || {
	cat "$work/grab-default.log" "$work/camsim-default.log"
	echo "FAILED: fewer than 99.5 % of the frames complete with retries"
	exit 1
}
[ "$without" -le $((frames * 90 / 100)) ] || {
	cat "$work/grab-0.log"
	echo "FAILED: retries 0 recovered more than a grab without retries can"
	exit 1
}
echo "OK"
