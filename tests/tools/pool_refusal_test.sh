#!/usr/bin/env bash
# A pool limit that cannot hold two frames: grab and demo say so in one
# line and exit 2 before anything starts (no bridge, no camsim, no frame
# file).  An explicit --buffers 1 is the user's choice and is not refused:
# zqgev_demo_one_buffer and the session's tests run it.
set -u
zqgev=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
	echo "FAILED: $*"
	exit 1
}

# expect_refusal NAME TEXT COMMAND...: exit 2, one line saying TEXT, no output.
expect_refusal() {
	local name=$1 text=$2
	shift 2
	(cd "$work" && "$@" >"$work/$name.out" 2>"$work/$name.err")
	local rc=$?
	cat "$work/$name.err"
	[ $rc -eq 2 ] || fail "$name exited $rc, not 2"
	[ "$(wc -l <"$work/$name.err")" -eq 1 ] || fail "$name: not one line"
	grep -q "$text" "$work/$name.err" || fail "$name: does not say \"$text\""
	[ ! -s "$work/$name.out" ] || { cat "$work/$name.out"; fail "$name started"; }
	# (grab makes its output directory first; it stays empty.)
	[ -z "$(find "$work" -type f ! -name '*.out' ! -name '*.err')" ] || fail "$name saved files"
}

expect_refusal grab "pool limit 1 MiB holds 0 frames of 4194304 bytes" \
	"$zqgev" grab --iface lo --camera-ip 127.0.0.2 --width 2048 --height 2048 \
	--pool-limit 1 --frames 3 --no-progress
expect_refusal demo "pool limit 256 MiB holds 1 frame of 268435456 bytes" \
	"$zqgev" demo --frames 3 --width 16384 --height 16384 --no-progress
echo OK
