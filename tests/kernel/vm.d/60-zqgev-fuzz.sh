# The system-call fuzzer (zqgev-vmfuzz): the regression sequences of
# tests/kernel/vmfuzz/regress first, then rounds of processes and threads
# issuing the module's calls at random on every slot while streams run,
# killed at random, the module unloaded and loaded between rounds.  Under
# the debug kernel it runs longer and lets allocations fail at random.
# VMTEST_FUZZ_SECONDS and VMTEST_FUZZ_SEED (ZQVM_FUZZ_* on the host) set
# how long and from which seed.
udev_pause
# A task blocked for 20 s is reported (and fails the console checks).
[ -w /proc/sys/kernel/hung_task_timeout_secs ] && echo 20 >/proc/sys/kernel/hung_task_timeout_secs
if [ "${VMTEST_DEBUG:-0}" = 1 ]; then
	_fz_args="--seconds ${VMTEST_FUZZ_SECONDS:-60} --faults"
else
	_fz_args="--seconds ${VMTEST_FUZZ_SECONDS:-15}"
fi
# shellcheck disable=SC2086
run zqgev-vmfuzz --seed "${VMTEST_FUZZ_SEED:-1}" $_fz_args /zqgev/zqgevmodule.ko /etc/vmtest/regress/*.seq
grep -q '^zqgevmodule ' /proc/modules || fail "fuzz: the module is not loaded after the fuzzer"
if [ "${VMTEST_DEBUG:-0}" = 1 ]; then kmsg_flush_injected; fi
udev_resume
