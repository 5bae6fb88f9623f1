# The bound on the payload memory of all pools (pool_limit_mb): half of
# the RAM by default, shown by the parameter; a start of a user of group
# video beyond it is refused with ENOMEM (one kernel line naming the
# slot, the ask and the limit; grab names the limit) instead of reaching
# the OOM killer; insmod's argument sets it and root may change it.
udev_pause
# A plain load (the fuzzer, 60-, loads with a bound of its own).
rmmod zqgevmodule 2>/dev/null
insmod /zqgev/zqgevmodule.ko || fail "pool limit: insmod"
_pl=/sys/module/zqgevmodule/parameters/pool_limit_mb
_pl_half=$(awk '/^MemTotal:/ { print int($2 / 2048) }' /proc/meminfo)
[ "$(cat $_pl 2>/dev/null)" = "$_pl_half" ] ||
	fail "pool limit: pool_limit_mb is '$(cat $_pl 2>/dev/null)', half of the RAM is $_pl_half MiB"
[ "$(stat -c '%a %U' $_pl 2>/dev/null)" = "644 root" ] ||
	fail "pool limit: $_pl is '$(stat -c '%a %U' $_pl 2>&1)', not 644 root"

# grab --device as acq (group video): buffers of 16 MiB, one more than
# half of the RAM holds.  Without the bound this start would take the
# VM's memory.
pool_limit_grab() { # slot, buffers
	su acq -s /bin/sh -c "exec timeout 60 /bin/zqgev grab --device /dev/zqgev$1 --slot $1 \
		--camera-ip 192.168.83.2 --host-ip 192.168.83.1 --width 4096 --height 4096 \
		--pixel-format Mono8 --buffers $2 --frames 1 --timeout-ms 200 --no-progress" \
		>/tmp/pool-limit.log 2>&1
}
_pl_n=$((_pl_half / 16 + 1))
if pool_limit_grab 21 $_pl_n; then
	fail "pool limit: a grab of $_pl_n x 16 MiB succeeded"
fi
grep -q "ENOMEM.*$_pl_n x 16777216 bytes asked.*may hold $_pl_half MiB (its parameter pool_limit_mb)" \
	/tmp/pool-limit.log ||
	fail "pool limit: grab did not name the limit: $(cat /tmp/pool-limit.log)"
log "pool limit: grab: $(grep ENOMEM /tmp/pool-limit.log)"
kmsg_has "zqgevmodule: slot 21: a pool of $_pl_n x 16777216 bytes is over the limit: $((_pl_n * 16777216)) bytes asked, 0 of $((_pl_half * 1048576)) in use \(pool_limit_mb\)" ||
	fail "pool limit: no kernel line for the refused start"
grep -q '^zqgevmodule ' /proc/modules || fail "pool limit: the module is gone"

# insmod's argument, then root's write: a small pool fits 64 MiB, a big
# one does not; root lifts it to let the big one start.
if rmmod zqgevmodule && insmod /zqgev/zqgevmodule.ko pool_limit_mb=64; then
	[ "$(cat $_pl)" = 64 ] || fail "pool limit: insmod pool_limit_mb=64 reads '$(cat $_pl)'"
	pool_limit_grab 22 5
	grep -q "ENOMEM.*5 x 16777216 bytes asked.*may hold 64 MiB" /tmp/pool-limit.log ||
		fail "pool limit: 5 x 16 MiB under 64 MiB: $(cat /tmp/pool-limit.log)"
	# Three fit: the start succeeds and the grab ends for want of a camera.
	pool_limit_grab 22 3
	grep -q ENOMEM /tmp/pool-limit.log &&
		fail "pool limit: 3 x 16 MiB under 64 MiB refused: $(cat /tmp/pool-limit.log)"
	grep -q "^zqgev grab: slot 22 on /dev/zqgev22," /tmp/pool-limit.log ||
		fail "pool limit: 3 x 16 MiB did not start: $(cat /tmp/pool-limit.log)"
	echo 128 >$_pl || fail "pool limit: root cannot write $_pl"
	pool_limit_grab 22 5
	grep -q ENOMEM /tmp/pool-limit.log &&
		fail "pool limit: 5 x 16 MiB under 128 MiB refused: $(cat /tmp/pool-limit.log)"
	grep -q "^zqgev grab: slot 22 on /dev/zqgev22," /tmp/pool-limit.log ||
		fail "pool limit: 5 x 16 MiB under 128 MiB did not start: $(cat /tmp/pool-limit.log)"
	su acq -s /bin/sh -c "echo 100000 >$_pl" 2>/dev/null &&
		fail "pool limit: acq could write $_pl"
	[ "$(cat $_pl)" = 128 ] || fail "pool limit: $_pl changed to '$(cat $_pl)'"
	log "pool limit: insmod pool_limit_mb=64: 5 x 16 MiB refused, 3 started; 128 by root: 5 started"
	rmmod zqgevmodule || fail "pool limit: rmmod"
else
	fail "pool limit: rmmod, insmod pool_limit_mb=64"
fi
insmod /zqgev/zqgevmodule.ko || fail "pool limit: insmod"
[ "$(cat $_pl 2>/dev/null)" = "$_pl_half" ] || fail "pool limit: a plain insmod reads '$(cat $_pl)'"
udev_resume
log "pool limit: done"
