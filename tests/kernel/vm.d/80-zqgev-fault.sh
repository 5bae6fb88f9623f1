# Under the debug kernel: every allocation of the module's load, of a
# start, of a borrow and of the mapping of a pool fails in turn (zqgev-vmfault, fail-nth of its thread through
# failslab and fail_page_alloc); each is a clean error or a success that
# works, and the module unloads.  kmemleak's scan after the last unload
# (97-) covers what the failures might have left.  The module is loaded
# again at the end, for the steps after this one.
if [ "${VMTEST_DEBUG:-0}" = 1 ]; then
	udev_pause
	if run rmmod zqgevmodule; then
		run zqgev-vmfault load /zqgev/zqgevmodule.ko
		kmsg_flush_injected
		run zqgev-vmfault start /zqgev/zqgevmodule.ko
		kmsg_flush_injected
		run zqgev-vmfault lend /zqgev/zqgevmodule.ko
		kmsg_flush_injected
		grep -q '^zqgevmodule ' /proc/modules && fail "fault: the module is still loaded"
		run insmod /zqgev/zqgevmodule.ko
	fi
	udev_resume
fi
