# After the unload (90-) the rule's `zqgev nodes --remove` has taken the
# nodes away.  Then the module as DKMS built it: loads, registers, gets its
# nodes from the rule, unloads, and they go again.
udev_wait remove
nodes_absent
if [ -f /zqgev/zqgevmodule-dkms.ko ]; then
	if run insmod /zqgev/zqgevmodule-dkms.ko; then
		grep -q '^120 zqgevmodule$' /proc/devices ||
			fail "no character device 120 zqgevmodule after insmod of the DKMS module"
		udev_wait add
		[ -c /dev/zqgev49 ] || fail "no /dev/zqgev49 after loading the DKMS module"
		run rmmod zqgevmodule
		udev_wait remove
		nodes_absent
		log "dkms module: loaded, nodes made, unloaded, nodes removed"
	fi
else
	fail "no DKMS-built module in the VM"
fi
kill $UDEV_STANDIN_PID 2>/dev/null
