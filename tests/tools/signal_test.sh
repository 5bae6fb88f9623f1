#!/usr/bin/env bash
# SIGINT and SIGTERM, sent by PID, end demo, camsim and grab the same way:
# the summary is printed, the terminal left on a fresh line, and the exit
# status is 130 when the frames asked for were not all in, 0 for an
# open-ended run that lost nothing.  Off a terminal the progress is a line
# every few seconds at most.  grab's part needs root and network namespaces
# (a veth pair between two fresh namespaces) and is skipped without them.
set -u
zqgev=$1
work=$(mktemp -d)
ns=zs$$
cleanup() {
	[ -n "${camsim_pid:-}" ] && kill -INT "$camsim_pid" 2>/dev/null
	ip netns del "${ns}c" 2>/dev/null
	ip netns del "${ns}h" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
fail() {
	echo "FAILED: $*"
	exit 1
}

# signalled NAME SIGNAL SECONDS STATUS COMMAND...: runs COMMAND, sends it
# SIGNAL after SECONDS, and wants STATUS, a summary and a verdict that says
# the signal ended it (INTERRUPTED, or OK "until interrupted" for a run
# without an end of its own).
signalled() {
	local name=$1 sig=$2 after=$3 want=$4
	shift 4
	"$@" >"$work/$name.out" 2>"$work/$name.err" &
	local pid=$!
	sleep "$after"
	kill -"$sig" "$pid"
	wait "$pid"
	local rc=$?
	echo "== $name: exit $rc"
	cat "$work/$name.out" "$work/$name.err"
	[ $rc -eq "$want" ] || fail "$name: exit $rc, not $want"
	grep -Eq '^(Summary|camsim)$' "$work/$name.out" || fail "$name: no summary"
	grep -Eq '^(INTERRUPTED: |OK: .*until interrupted$)' "$work/$name.out" ||
		fail "$name: no INTERRUPTED line"
}

# At most one progress line per 5 s off a terminal: 7 s give at most 2.
progress_lines() { # NAME MAX
	local n
	n=$(grep -c 'frames' "$work/$1.err")
	echo "$1: $n progress lines"
	[ "$n" -le "$2" ] || fail "$1: $n progress lines on a pipe"
	! grep -q $'\r' "$work/$1.err" || fail "$1: a bar drawn in place on a pipe"
}

signalled demo-int INT 2 130 "$zqgev" demo --frames 1000000 --fps 100 --no-save --no-progress
grep -q '^INTERRUPTED: [0-9]* of 1000000 frames delivered' "$work/demo-int.out" ||
	fail "demo-int: no INTERRUPTED line naming the frames delivered"
! grep -q '^FAILED: ' "$work/demo-int.out" || fail "demo-int: a FAILED line beside INTERRUPTED"
signalled demo-term TERM 7 130 "$zqgev" demo --frames 1000000 --fps 100 --no-save
progress_lines demo-term 2
signalled camsim-open INT 2 0 "$zqgev" camsim --host-ip 127.0.0.1 --port 9 --gvcp-port 0 \
	--width 64 --height 8 --fps 100 --frames 0 --no-progress
signalled camsim-short TERM 2 130 "$zqgev" camsim --host-ip 127.0.0.1 --port 9 --gvcp-port 0 \
	--width 64 --height 8 --fps 100 --frames 1000000 --no-progress

# On a terminal (a pseudo-terminal of script(1)), with the bar drawn in place.
# script runs the command through $SHELL, which need not exec it (dash does
# not): exec makes the demo script's own child, the process to signal.  Ten
# seconds of frames, so a missed signal fails the test rather than hanging it.
if command -v script >/dev/null 2>&1; then
	script -q -e -c "exec $zqgev demo --frames 1000 --fps 100 --no-save" "$work/tty.log" \
		</dev/null >/dev/null 2>&1 &
	spid=$!
	sleep 2
	zpid=$(pgrep -P "$spid" | head -1)
	[ -n "$zpid" ] || fail "tty: no demo under script"
	kill -INT "$zpid"
	wait "$spid"
	rc=$?
	[ $rc -eq 130 ] || { cat "$work/tty.log"; fail "tty: exit $rc, not 130"; }
	tr -d '\r' <"$work/tty.log" >"$work/tty.txt"
	grep -aq '^Summary$' "$work/tty.txt" && grep -aq '^INTERRUPTED: ' "$work/tty.txt" ||
		{ cat -v "$work/tty.log" | tail; fail "tty: no summary"; }
	echo "tty: exit 130, summary printed"
fi

if [ "$(id -u)" -ne 0 ] || ! ip netns add "${ns}c" 2>/dev/null; then
	echo "grab: skipped (needs root and network namespaces)"
	echo "OK"
	exit 0
fi
ip netns add "${ns}h" &&
	ip link add "${ns}v0" netns "${ns}h" type veth peer name "${ns}v1" netns "${ns}c" &&
	ip -n "${ns}h" addr add 10.79.0.1/24 dev "${ns}v0" &&
	ip -n "${ns}c" addr add 10.79.0.2/24 dev "${ns}v1" &&
	ip -n "${ns}h" link set "${ns}v0" up && ip -n "${ns}c" link set "${ns}v1" up ||
	fail "cannot set up the veth pair"
ip netns exec "${ns}c" "$zqgev" camsim --host-ip 10.79.0.1 --camera-ip 10.79.0.2 \
	--width 320 --height 240 --fps 50 --frames 0 --no-progress >"$work/camsim.out" 2>&1 &
camsim_pid=$!
grab="ip netns exec ${ns}h $zqgev grab --iface ${ns}v0 --camera-ip 10.79.0.2 --width 320 --height 240 --pixel-format Mono8 --no-save"
signalled grab-open INT 7 0 $grab --frames 0
progress_lines grab-open 2
grep -Eq '^OK: [1-9][0-9]* frames delivered, all complete, until interrupted$' "$work/grab-open.out" ||
	fail "grab-open: no OK line"
! grep -q 'stop (slot' "$work/grab-open.err" || fail "grab-open: the slot did not stop"
signalled grab-short TERM 2 130 $grab --frames 1000000 --no-progress
kill -INT "$camsim_pid"
wait "$camsim_pid"
rc=$?
camsim_pid=
cat "$work/camsim.out"
[ $rc -eq 0 ] || fail "camsim: exit $rc"
echo "OK"
