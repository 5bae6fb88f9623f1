# Under the debug kernel: after the module's last unload (90-, 95-), a
# kmemleak scan finds no unreferenced object.  kmemleak reports only
# objects older than 5 s (its minimum age), so the second scan starts
# that long after the unload.
if [ "${VMTEST_DEBUG:-0}" = 1 ] && [ -w /sys/kernel/debug/kmemleak ]; then
	echo scan >/sys/kernel/debug/kmemleak
	sleep 6
	echo scan >/sys/kernel/debug/kmemleak
	_leaks=$(grep -c '^unreferenced object' /sys/kernel/debug/kmemleak)
	if [ "$_leaks" -eq 0 ]; then
		log "kmemleak: no unreferenced object after unload"
	else
		cat /sys/kernel/debug/kmemleak
		fail "kmemleak: $_leaks unreferenced objects after unload"
	fi
fi
