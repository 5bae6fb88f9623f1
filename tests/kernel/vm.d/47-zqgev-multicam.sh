# Three GigE Vision cameras in one grab through the real module: camsim as a
# GVCP device in each of three camera namespaces (zqgev-vmnet nested, links
# zqhost1..3), and one `zqgev grab --camera A --camera B --camera C --device
# /dev/zqgev0`: each camera its own slot and node (/dev/zqgev0..2, made by
# the rule's `zqgev nodes`), each byte of every frame camsim's pattern, the
# bandwidth plan printed and each camera's GevSCPD written and read back.
# Then SIGINT (by PID) stops and releases every camera (read back through
# Aravis by aravis_ctl); then a camera killed mid-grab ends only its own
# grab.  Small frames, few of them: the VM runs under software emulation.
# Only where the camera build exists (it links the target's libaravis).
if [ -x /bin/zqgev-cam ] && [ -x /bin/aravis_ctl ]; then
	cat >/tmp/multicam-host.sh <<'SH'
#!/bin/sh
# In the VM's own namespace; camera k (192.168.8k.2, on zqhostk) is
# $CAMERA_PID_k.
Z=/bin/zqgev-cam
A=192.168.81.2 B=192.168.82.2 C=192.168.83.2
bad=0
no() {
	echo "vmtest: FAIL: multicam: $*"
	bad=1
}
has() { # file ERE what
	grep -Eq "$2" "$1" || no "$3"
}
# The camera as Aravis reads it: control free, acquisition off.
idle() { # camera what
	if aravis_ctl state $1 ${1%.2}.1 >/tmp/mc-state 2>&1; then
		sed "s/^/camera $1 state: /" /tmp/mc-state
		grep -qx "control free" /tmp/mc-state || no "$2: $1: control not released"
		grep -qx "acquisition 0" /tmp/mc-state || no "$2: $1: acquisition left on"
	else
		cat /tmp/mc-state
		no "$2: $1: cannot read the camera's state"
	fi
}
# Waits until FILE has a line matching ERE, while PID runs (30 s at most).
wait_line() { # file ERE pid
	n=0
	while ! grep -Eq "$2" "$1"; do
		n=$((n + 1))
		[ $n -le 300 ] && kill -0 $3 2>/dev/null || return 1
		usleep 100000
	done
}
# Waits for PID to end (10 s at most) and sets rc to its status.
end_of() { # pid what
	n=0
	while kill -0 $1 2>/dev/null; do
		n=$((n + 1))
		[ $n -le 100 ] || { no "$2: grab still running after 10 s"; kill -KILL $1; break; }
		usleep 100000
	done
	wait $1
	rc=$?
}

listed=0
for i in $(seq 1 30); do
	$Z cameras >/tmp/mc-list 2>&1
	grep -q " $A " /tmp/mc-list && grep -q " $B " /tmp/mc-list && grep -q " $C " /tmp/mc-list &&
		{ listed=1; break; }
	usleep 300000
done
cat /tmp/mc-list
[ $listed = 1 ] || no "zqgev cameras does not list $A, $B and $C"

all="--camera $A --camera $B --camera $C --device /dev/zqgev0 --verify-camsim --no-progress"
$Z grab $all --frames 30 --link-rate 100M --stall 20 >/tmp/mc-grab 2>&1
rc=$?
cat /tmp/mc-grab
[ $rc = 0 ] || no "grab of three cameras: exit $rc"
k=0
for cam in $A $B $C; do
	k=$((k + 1))
	has /tmp/mc-grab "^zqgev grab: bandwidth plan for zqhost$k at 100 Mbit/s \(--link-rate\):$" \
		"no bandwidth plan for zqhost$k"
	has /tmp/mc-grab "^zqgev grab: $cam: set (ArvGev|Gev)SCPD = ([1-9][0-9]*), reads back \2$" \
		"$cam: GevSCPD not written and read back"
	has /tmp/mc-grab "^zqgev grab: $cam: slot $((k - 1)) on /dev/zqgev$((k - 1)) from camera $cam " \
		"$cam: not slot $((k - 1)) on /dev/zqgev$((k - 1))"
	has /tmp/mc-grab "^$cam: OK: 30 of 30 frames delivered, all complete" "$cam: not 30 frames complete"
	has /tmp/mc-grab "^zqgev grab: $cam: acquisition stopped$" "$cam: acquisition not stopped"
	has /tmp/mc-grab "^zqgev grab: $cam: control of the camera released$" "$cam: control not released"
	idle $cam "grab"
done
[ "$(grep -Ec "^\\| Frames unlike camsim's pattern +\\| +0 \\|\$" /tmp/mc-grab)" = 3 ] ||
	no "grab: frames unlike the pattern"
has /tmp/mc-grab "^OK: 3 cameras, 90 of 90 frames delivered, all complete" "grab: no OK over 3 cameras"
# The delays the plan set, as zqgev cameras reads them through Aravis.
$Z cameras >/tmp/mc-list 2>&1
cat /tmp/mc-list
for k in 1 2 3; do
	d=$(sed -n "s/^zqgev grab: 192\.168\.8$k\.2: set [A-Za-z]*SCPD = \([0-9]*\), reads back .*/\1/p" \
		/tmp/mc-grab)
	grep -Eq "^zqgevmodule-camsim-CAMSIM1$k .* 1436 +${d:-none} .* free$" /tmp/mc-list ||
		no "zqgev cameras: CAMSIM1$k not listed with GevSCPD ${d:-(none set)}, control free"
done

# SIGINT by PID mid-grab stops every camera; with --frames 0 (until
# interrupted) that is the grab's ordinary end, exit 0.  The PID is zqgev's
# own (ash execs a simple command run in the background, a moment after the
# fork).
$Z grab $all --frames 0 --link-rate 100M --stall 20 >/tmp/mc-int 2>&1 &
g=$!
wait_line /tmp/mc-int "^zqgev grab: $C: slot 2 " $g || no "SIGINT: the third camera did not start"
case $(tr '\0' ' ' </proc/$g/cmdline 2>/dev/null) in
"$Z grab "*) ;;
*) no "SIGINT: PID $g is not the grab" ;;
esac
sleep 2
kill -INT $g
end_of $g SIGINT
cat /tmp/mc-int
echo "multicam: the interrupted grab exited with $rc"
[ $rc = 0 ] || no "SIGINT: exit $rc, not 0"
has /tmp/mc-int "^OK: 3 cameras, [1-9][0-9]* frames delivered, all complete$" \
	"SIGINT: no OK verdict over 3 cameras"
for cam in $A $B $C; do
	has /tmp/mc-int "^$cam: OK: [1-9][0-9]* frames delivered, all complete, until interrupted$" \
		"SIGINT: $cam: no complete frames until interrupted"
	has /tmp/mc-int "^zqgev grab: $cam: acquisition stopped$" "SIGINT: $cam: acquisition not stopped"
	has /tmp/mc-int "^zqgev grab: $cam: control of the camera released$" \
		"SIGINT: $cam: control not released"
	idle $cam SIGINT
done
[ "$(grep -Ec "^\\| Frames unlike camsim's pattern +\\| +0 \\|\$" /tmp/mc-int)" = 3 ] ||
	no "SIGINT: frames unlike the pattern"

# Camera C killed mid-grab: its own FAILED line, A and B complete.
$Z grab $all --frames 100 --link-rate 100M --stall 3 >/tmp/mc-lost 2>&1 &
g=$!
wait_line /tmp/mc-lost "^zqgev grab: $C: slot 2 " $g || no "lost: the third camera did not start"
sleep 1
kill -KILL "$CAMERA_PID_3"
end_of $g "lost camera"
cat /tmp/mc-lost
[ $rc = 1 ] || no "lost camera: exit $rc, not 1"
has /tmp/mc-lost "^zqgev grab: $C: FAILED: .* stopped answering" "lost camera: no FAILED line of its own"
has /tmp/mc-lost "^$C: FAILED: [0-9]+ of 100 frames delivered" "lost camera: not its verdict"
has /tmp/mc-lost "^$A: OK: 100 of 100 frames delivered, all complete" "lost camera: $A did not complete"
has /tmp/mc-lost "^$B: OK: 100 of 100 frames delivered, all complete" "lost camera: $B did not complete"
has /tmp/mc-lost "^FAILED: $C \(1 of 3 cameras\)" "lost camera: the verdict does not name $C alone"
idle $A "lost camera"
idle $B "lost camera"
kill -0 "$CAMERA_PID_1" 2>/dev/null && kill -0 "$CAMERA_PID_2" 2>/dev/null ||
	no "camera $A or $B is gone"
[ $bad = 0 ] && echo "vmtest: multicam: 3 cameras through /dev/zqgev0..2: done"
exit $bad
SH
	chmod 755 /tmp/multicam-host.sh
	[ -c /dev/zqgev2 ] || fail "no /dev/zqgev2 from the rule's zqgev nodes"
	cam="/bin/zqgev-cam camsim --gvcp-device --width 160 --height 120 --fps 20 --no-progress"
	run zqgev-vmnet --link 1 192.168.81.1 192.168.81.2 $cam --camera-ip 192.168.81.2 \
		--serial CAMSIM11 -- /bin/zqgev-vmnet --link 2 192.168.82.1 192.168.82.2 $cam \
		--camera-ip 192.168.82.2 --serial CAMSIM12 -- /bin/zqgev-vmnet --link 3 \
		192.168.83.1 192.168.83.2 $cam --camera-ip 192.168.83.2 --serial CAMSIM13 -- \
		/tmp/multicam-host.sh
else
	log "multicam: no camera build of zqgev for $VMTEST_ARCH"
fi
