# Load the module under test.  Sourced by /init (busybox sh).
if run insmod /zqgev/zqgevmodule.ko; then
	grep -q '^zqgevmodule ' /proc/modules ||
		fail "zqgevmodule not in /proc/modules after insmod"
	grep -q '^120 zqgevmodule$' /proc/devices ||
		fail "no character device 120 zqgevmodule after insmod"
fi
