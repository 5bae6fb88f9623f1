# Load the module under test.  Sourced by /init (busybox sh).
if run insmod /zqgev/zqgevmodule.ko; then
	grep -q '^zqgevmodule ' /proc/modules || fail "zqgevmodule not in /proc/modules after insmod"
fi
