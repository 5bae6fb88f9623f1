# Under the debug kernel (run-vm-tests --debug): debugfs for kmemleak and
# fault injection, and a kmemleak baseline before the module first loads,
# so that the scan after its last unload (97-) reports only what came
# after.  Injected faults stay silent (no stack of their own on the
# console) and reach every allocation, also those that may sleep.
if [ "${VMTEST_DEBUG:-0}" = 1 ]; then
	mount -t debugfs debugfs /sys/kernel/debug || fail "cannot mount debugfs"
	if [ -w /sys/kernel/debug/kmemleak ]; then
		# What boot left unreferenced is the kernel's, not ours.
		echo scan >/sys/kernel/debug/kmemleak
		echo clear >/sys/kernel/debug/kmemleak
		log "debug: kmemleak baseline taken"
	else
		fail "debug kernel without kmemleak"
	fi
	for _fa in failslab fail_page_alloc; do
		_d=/sys/kernel/debug/$_fa
		[ -d $_d ] || { fail "debug kernel without $_fa"; continue; }
		echo 0 >$_d/verbose
		echo N >$_d/ignore-gfp-wait
		echo 0 >$_d/probability
		echo Y >$_d/task-filter
	done
	echo N >/sys/kernel/debug/fail_page_alloc/ignore-gfp-highmem
	echo 0 >/sys/kernel/debug/fail_page_alloc/min-order
	log "debug: fault injection ready (failslab, fail_page_alloc)"
fi

# Steps that load and unload the module many times stop the udev stand-in
# (05-) first: busybox uevent runs a handler per event, in parallel, and
# an add and a remove out of order would leave nodes that the checks of
# 90- and 95- do not expect.  While it is stopped the events go unheard;
# the module is loaded again when it resumes, with its nodes from 15-.
udev_pause() {
	[ -n "${UDEV_STANDIN_PID:-}" ] || return 0
	kill "$UDEV_STANDIN_PID" 2>/dev/null
	wait "$UDEV_STANDIN_PID" 2>/dev/null
	UDEV_STANDIN_PID=
}
udev_resume() {
	uevent /tmp/udev-standin &
	UDEV_STANDIN_PID=$!
}

# Kernel log lines since the last kmsg_flush, for a step that injects
# faults: a notice of a failed allocation (warn_alloc: its line, then the
# stack that it dumps, up to </TASK>, and the memory report after it) is
# what the injection asked for and is shown as one line; every other line
# is shown as it stands, for expect to judge.
kmsg_flush_injected() {
	dmesg -r >/tmp/.kmsg
	_kmsg_n=$(wc -l </tmp/.kmsg)
	tail -n +$((KMSG_SHOWN + 1)) /tmp/.kmsg | awk '
		/(page allocation failure|vmalloc error): / { skip = 1; n++; next }
		skip && /<\/TASK>/ { skip = 2; next }
		skip == 2 && !/(Mem-Info|active_anon|free:|Node [0-9]|DMA|Normal|pages|hugepages|Swap|lowmem|[0-9]+\*[0-9]+kB)/ { skip = 0 }
		skip { next }
		{ print "kmsg: " $0 }
		END { if (n) printf "vmtest: %d notices of an injected allocation failure\n", n }'
	KMSG_SHOWN=$_kmsg_n
}
