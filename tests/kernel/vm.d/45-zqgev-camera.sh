# A GigE Vision camera that only zqgev configures, through the real module:
# camsim as a GVCP device in a camera namespace (joined by veth), the module
# loaded in the VM's own namespace, whose hook serves it, and /dev/zqgev0
# made by the rule's `zqgev nodes` at load (15-).  zqgev cameras lists the
# camera; `zqgev grab --camera ADDR --device /dev/zqgev0` with no geometry
# reads 60 frames, each byte for byte camsim's pattern, and stops the
# acquisition and releases control (read back through Aravis by aravis_ctl);
# then a grab interrupted by SIGINT (by PID) ends the same way, and a second
# grab takes control at once.  Only where the camera build exists (it links
# the target's libaravis).
if [ -x /bin/zqgev-cam ] && [ -x /bin/aravis_ctl ]; then
	cat >/tmp/camera-host.sh <<'SH'
#!/bin/sh
# In the VM's own namespace; the camera is $CAMERA_PID.
cam=192.168.79.2 host=192.168.79.1 Z=/bin/zqgev-cam
bad=0
no() {
	echo "vmtest: FAIL: camera: $*"
	bad=1
}
# The camera as Aravis reads it: control free, acquisition off.
idle() { # what
	if aravis_ctl state $cam $host >/tmp/cam-state 2>&1; then
		sed 's/^/camera state: /' /tmp/cam-state
		grep -qx "control free" /tmp/cam-state || no "$1: control not released"
		grep -qx "acquisition 0" /tmp/cam-state || no "$1: acquisition left on"
	else
		cat /tmp/cam-state
		no "$1: cannot read the camera's state"
	fi
}
has() { # file ERE what
	grep -Eq "$2" "$1" || no "$3"
}

listed=0
for i in $(seq 1 30); do
	$Z cameras >/tmp/cam-list 2>&1
	grep -q " $cam " /tmp/cam-list && { listed=1; break; }
	usleep 300000
done
cat /tmp/cam-list
[ $listed = 1 ] || no "zqgev cameras does not list $cam"
has /tmp/cam-list "^zqgevmodule-camsim-CAMSIM01 +zqgevmodule camsim +CAMSIM01 +$cam +zqhost0 " \
	"zqgev cameras: not camsim at $cam on zqhost0"

$Z grab --camera $cam --device /dev/zqgev0 --frames 60 --verify-camsim --no-progress \
	--stall 20 >/tmp/cam-grab 2>&1
rc=$?
cat /tmp/cam-grab
[ $rc = 0 ] || no "grab --camera: exit $rc"
has /tmp/cam-grab "camera streams 320 x 240 Mono8, PayloadSize 76800, GevSCPSPacketSize 1436 \(1400 data bytes per packet\) to $host:" \
	"grab --camera: not the camera's geometry and packet size"
has /tmp/cam-grab '^\| Frames complete +\| +60 \|$' "grab --camera: not 60 frames complete"
has /tmp/cam-grab "^\\| Frames unlike camsim's pattern +\\| +0 \\|\$" "grab --camera: frames unlike the pattern"
has /tmp/cam-grab '^zqgev grab: acquisition stopped$' "grab --camera: acquisition not stopped"
has /tmp/cam-grab '^zqgev grab: control of the camera released$' "grab --camera: control not released"
idle "grab --camera"

# SIGINT by PID mid-grab: the PID is zqgev's own (ash execs a simple
# command run in the background, a moment after the fork).
$Z grab --camera $cam --device /dev/zqgev0 --frames 0 --verify-camsim --no-progress \
	--stall 20 >/tmp/cam-int 2>&1 &
g=$!
n=0
while ! grep -Eq '^zqgev grab: acquisition started$' /tmp/cam-int; do
	n=$((n + 1))
	[ $n -le 300 ] && kill -0 $g 2>/dev/null || break
	usleep 100000
done
# Once the grab has said something the fork has exec'd it.
case $(tr '\0' ' ' </proc/$g/cmdline 2>/dev/null) in
"$Z grab "*) ;;
*) no "SIGINT: PID $g is not the grab" ;;
esac
sleep 2
kill -INT $g
n=0
while kill -0 $g 2>/dev/null; do
	n=$((n + 1))
	[ $n -le 100 ] || { no "SIGINT: grab still running after 10 s"; kill -KILL $g; break; }
	usleep 100000
done
wait $g
rc=$?
cat /tmp/cam-int
echo "camera: the interrupted grab exited with $rc"
has /tmp/cam-int '^Summary' "SIGINT: no summary"
has /tmp/cam-int '^\| Frames complete +\| +[1-9][0-9]* \|$' "SIGINT: no complete frame before it"
has /tmp/cam-int "^\\| Frames unlike camsim's pattern +\\| +0 \\|\$" "SIGINT: frames unlike the pattern"
has /tmp/cam-int '^zqgev grab: acquisition stopped$' "SIGINT: acquisition not stopped"
has /tmp/cam-int '^zqgev grab: control of the camera released$' "SIGINT: control not released"
idle "SIGINT"
$Z grab --camera $cam --device /dev/zqgev0 --frames 5 --verify-camsim --no-progress \
	--stall 20 >/tmp/cam-again 2>&1 || { cat /tmp/cam-again; no "a second grab --camera after SIGINT: exit $?"; }
kill -0 "$CAMERA_PID" 2>/dev/null || no "the camera (PID $CAMERA_PID) is gone"
[ $bad = 0 ] && echo "vmtest: camera: grab --camera through /dev/zqgev0: done"
exit $bad
SH
	chmod 755 /tmp/camera-host.sh
	[ -c /dev/zqgev0 ] || fail "no /dev/zqgev0 from the rule's zqgev nodes"
	run zqgev-vmnet 192.168.79.1 192.168.79.2 /bin/zqgev-cam camsim --gvcp-device \
		--camera-ip 192.168.79.2 --width 320 --height 240 --fps 25 --no-progress \
		-- /tmp/camera-host.sh
else
	log "camera: no camera build of zqgev for $VMTEST_ARCH"
fi
