#!/usr/bin/env bash
# Resend retries over a real link: camsim loses 5 % of its stream packets
# and 10 % of its retransmissions on a veth pair between two fresh network
# namespaces; zqgev grab --iface takes 1000 frames of 320 x 240 Mono8 (55
# packets each) with the tools' defaults (2 retries, threshold 4), then
# with no retries.  The grab's receive ring hands packets over in chunks,
# so a block and its requests go out in one burst, their answers come in a
# later chunk, and the next block's leader comes with that block's
# trailer, too late for a retry answered before the old block leaves.
# The retries are started by the camera's resent leader, asked for three
# times after each round: every lost packet is asked for three times
# within the 10 ms between frames.  A frame loses 2.75 packets; a share of
# 0.1^3 of them stays lost, a tenth as many again where an answer and the
# three leaders of its round are lost and the round waits for the next
# leader, and frames whose only losses lie within the threshold of their
# trailer (1.35 %) get one ask in time: 55 x 0.05 x 0.0011 + 0.0135 x 0.1
# = 0.44 % of the frames stay incomplete, about 4 of 1000 (measured
# 994-998 complete; 997-999 at threshold 0).  Without retries about one
# frame in four.
# Needs root (namespaces, CAP_NET_RAW); skipped (77) without.
set -u
zqgev=$1
. "$(dirname "$0")/netns.sh"
work=$(mktemp -d)
netns_test zr 10.78.0

frames=1000
# Complete frames of one grab with the given retries.
complete_with() {
	local retries=$1 log=$work/grab-$1.log
	ip netns exec "$host" "$zqgev" grab --iface "${ns}v0" --camera-ip 10.78.0.2 \
		--width 320 --height 240 --pixel-format Mono8 --frames $frames \
		--resend-retries "$retries" --buffers 32 --no-progress --no-save \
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

with=$(complete_with 2)
without=$(complete_with 0)
echo "frames complete of $frames: $with with 2 retries, $without without"
[ -n "$with" ] && [ -n "$without" ] || {
	cat "$work"/*.log
	echo "FAILED: no summary"
	exit 1
}
[ "$with" -ge $((frames * 99 / 100)) ] || {
	cat "$work/grab-2.log" "$work/camsim-2.log"
	echo "FAILED: fewer than 99 % of the frames complete with retries"
	exit 1
}
[ "$without" -le $((frames * 90 / 100)) ] || {
	cat "$work/grab-0.log"
	echo "FAILED: retries 0 recovered more than a grab without retries can"
	exit 1
}
echo "OK"
