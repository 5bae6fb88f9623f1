# Unload the module under test.  Sourced by /init (busybox sh).
if grep -q '^zqgevmodule ' /proc/modules; then
	run rmmod zqgevmodule
	! grep -q '^zqgevmodule ' /proc/modules ||
		fail "zqgevmodule still loaded after rmmod"
	! grep -q ' zqgevmodule$' /proc/devices ||
		fail "character device zqgevmodule still registered after rmmod"
else
	fail "zqgevmodule not loaded, nothing to unload"
fi
