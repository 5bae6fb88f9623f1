#!/usr/bin/env bash
# Resend retries over a real link: camsim loses 5 % of its stream packets
# and 10 % of its retransmissions on a veth pair between two fresh network
# namespaces; zqgev grab --iface takes 1000 frames of 320 x 240 Mono8 (55
# packets each) with its default 2 retries, then with none.  Over this link
# a block's packets reach the module in one burst ahead of any answer, so
# the retry at the trailer is the one that counts: the one at the next
# leader is answered after that block's trailer has delivered the old one.
# A lost packet then has two chances, and about 55 x 0.05 x 0.1^2 = 2.8 %
# of the frames stay incomplete with retries; about one in four without.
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
	sleep 1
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
[ "$with" -ge $((frames * 93 / 100)) ] || {
	cat "$work/grab-2.log" "$work/camsim-2.log"
	echo "FAILED: fewer than 93 % of the frames complete with retries"
	exit 1
}
[ "$without" -le $((frames * 90 / 100)) ] || {
	cat "$work/grab-0.log"
	echo "FAILED: retries 0 recovered more than a grab without retries can"
	exit 1
}
echo "OK"
