#!/usr/bin/env bash
# zqgev camsim and zqgev grab --iface over a real link: a veth pair between
# two fresh network namespaces (camera and host), 1 % loss, resend on.  The
# grab takes the stream through its packet socket, the module runs in user
# space, its resend frames go out on the link and camsim answers them.
# Needs root (namespaces, CAP_NET_RAW); skipped (77) without.
set -u
zqgev=$1
. "$(dirname "$0")/netns.sh"
work=$(mktemp -d)
netns_test zq 10.77.0

# The resend frames as they cross the link, for an independent decoder.
cap=""
if command -v tshark >/dev/null 2>&1; then
	cap=$work/resend.pcap
	ip netns exec "$cam" env HOME="$work" tshark -n -q -i "${ns}v1" \
		-f "udp dst port 3956" -w "$cap" >"$work/tshark.log" 2>&1 &
	tshark_pid=$!
	sleep 1
fi

ip netns exec "$host" "$zqgev" grab --iface "${ns}v0" --camera-ip 10.77.0.2 \
	--width 320 --height 240 --pixel-format Mono8 --frames 40 --no-progress \
	--verify-camsim --out "$work/out" >"$work/grab.log" 2>&1 &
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
grep -Eq "\\| Frames unlike camsim's pattern +\\| +0 \\|" "$work/grab.log" || { echo "FAILED: frames unlike camsim's pattern"; exit 1; }
# Loss was on, so resend commands must have reached camsim over the link.
grep -Eq '\| Resend commands +\| +[1-9][0-9]* \|' "$work/camsim.log" || { echo "FAILED: no resend command reached camsim"; exit 1; }
if [ -n "$cap" ]; then
	sleep 0.5
	kill -INT "$tshark_pid" 2>/dev/null
	wait "$tshark_pid" 2>/dev/null
	HOME="$work" tshark -n -r "$cap" -o ip.check_checksum:TRUE \
		-o udp.check_checksum:TRUE -T fields -E separator=, \
		-e gvcp.cmd.command -e ip.checksum.status -e udp.checksum.status \
		>"$work/decoded.txt" 2>>"$work/tshark.log" ||
		{ cat "$work/tshark.log"; echo "FAILED: tshark cannot read the capture"; exit 1; }
	n=$(wc -l <"$work/decoded.txt")
	bad=$(grep -cv '^0x0*40,1,1$' "$work/decoded.txt")
	echo "tshark: $n resend frames captured on the link, $bad not a PACKETRESEND_CMD with good checksums"
	[ "$n" -gt 0 ] || { cat "$work/tshark.log"; echo "FAILED: no resend frame captured"; exit 1; }
	[ "$bad" -eq 0 ] || { grep -v '^0x0*40,1,1$' "$work/decoded.txt" | head; echo "FAILED: resend frames tshark does not accept"; exit 1; }
fi
[ -f "$work/out/frame-000001.png" ] && [ -f "$work/out/frame-000040.png" ] || { echo "FAILED: frame files missing"; exit 1; }

# --verify-camsim must fail when the bytes are not camsim's image pattern:
# camsim sends raw blocks of the image's size, which arrive complete.
ip netns exec "$host" "$zqgev" grab --iface "${ns}v0" --camera-ip 10.77.0.2 \
	--width 320 --height 240 --pixel-format Mono8 --frames 5 --no-progress \
	--verify-camsim --no-save >"$work/grab2.log" 2>&1 &
grab=$!
sleep 1
ip netns exec "$cam" "$zqgev" camsim --host-ip 10.77.0.1 --camera-ip 10.77.0.2 \
	--payload raw --raw-size 76800 --width 320 --height 240 --frames 10 --fps 60 \
	--no-progress >"$work/camsim2.log" 2>&1
wait $grab
rc=$?
cat "$work/grab2.log"
[ $rc -ne 0 ] || { echo "FAILED: grab --verify-camsim accepted raw blocks"; exit 1; }
grep -q "differs from camsim's pattern" "$work/grab2.log" || { echo "FAILED: no mismatch reported"; exit 1; }
grep -Eq "\\| Frames unlike camsim's pattern +\\| +5 \\|" "$work/grab2.log" || { echo "FAILED: not 5 frames unlike the pattern"; exit 1; }

# Reordering without loss over the link: with a resend threshold above the
# reorder depth the only resend commands are for packets that slipped past
# their block's trailer (the default 0, for comparison, asks for every late
# packet).
row() { sed -n "s/^| *$2 *| *\([0-9]*\) |\$/\1/p" "$1" | head -1; }
for th in 4 0; do
	opt="--resend-threshold $th"
	ip netns exec "$host" "$zqgev" grab --iface "${ns}v0" --camera-ip 10.77.0.2 \
		--width 320 --height 240 --pixel-format Mono8 --frames 40 --no-progress \
		--verify-camsim --no-save $opt >"$work/grab-r$th.log" 2>&1 &
	grab=$!
	sleep 1
	ip netns exec "$cam" "$zqgev" camsim --host-ip 10.77.0.1 --camera-ip 10.77.0.2 \
		--width 320 --height 240 --frames 45 --fps 60 --loss 0 --reorder 0.05 \
		--reorder-depth 3 --seed 4 --no-progress >"$work/camsim-r$th.log" 2>&1
	wait $grab
	rc=$?
	[ $rc -eq 0 ] || { cat "$work/grab-r$th.log"; echo "FAILED: grab with reordering, threshold $th: exit $rc"; exit 1; }
	commands=$(row "$work/camsim-r$th.log" "Resend commands")
	past=$(row "$work/camsim-r$th.log" "of them sent after their block's trailer")
	reordered=$(sed -n 's/^| Packets reordered \/ duplicated *| *\([0-9]*\) .*/\1/p' "$work/camsim-r$th.log")
	echo "reordering 5 %, no loss, threshold $th: $reordered packets reordered, $past past their trailer, $commands resend commands"
	if [ $th = 4 ]; then
		[ -n "$commands" ] && [ -n "$past" ] && [ "$commands" -le "$past" ] ||
			{ cat "$work/camsim-r$th.log"; echo "FAILED: resend commands for reordered packets"; exit 1; }
	fi
done

# A geometry the grab does not expect: the frames are invalid, the grab
# fails and says what the camera sent next to what it expects.
ip netns exec "$host" "$zqgev" grab --iface "${ns}v0" --camera-ip 10.77.0.2 \
	--width 320 --height 240 --pixel-format Mono8 --frames 3 --no-progress \
	--no-save >"$work/grab3.log" 2>&1 &
grab=$!
sleep 1
ip netns exec "$cam" "$zqgev" camsim --host-ip 10.77.0.1 --camera-ip 10.77.0.2 \
	--width 160 --height 120 --frames 6 --fps 60 --no-progress >"$work/camsim3.log" 2>&1
wait $grab
rc=$?
cat "$work/grab3.log"
[ $rc -eq 1 ] || { echo "FAILED: grab took frames of another geometry (exit $rc)"; exit 1; }
grep -q "invalid: the camera sent 160 x 120 Mono8 (its leader), 19200 payload bytes received; the grab expects 320 x 240 Mono8, 76800 payload bytes" "$work/grab3.log" ||
	{ echo "FAILED: grab does not say what the camera sent"; exit 1; }
grep -q "^FAILED: 3 of 3 frames delivered, 0 complete; lost or damaged: 3 invalid (none allowed); first: frame 1 (block 1) invalid" "$work/grab3.log" ||
	{ echo "FAILED: no FAILED line naming the invalid frame"; exit 1; }
echo "OK"
