# 50 cameras at once (zqgev-vmsoak): camsim cameras with loss and
# reordering stream to all 50 slots, which are started and stopped at
# random while their readers are killed mid-read and replaced.
# VMTEST_SOAK_SECONDS and VMTEST_SOAK_SEED (ZQVM_SOAK_* on the host) set
# how long and from which seed; 600 s is the long run (with ZQVM_TIMEOUT
# raised to match).
#
# While it runs, the kernel's memory is sampled (Slab, SUnreclaim,
# VmallocUsed, the module's vmalloc areas, the largest slab caches), so
# that a leak shows as growth; once every slot has stopped the module
# holds no vmalloc area.
_sk_secs=${VMTEST_SOAK_SECONDS:-20}
_sk_every=$((_sk_secs / 12))
[ $_sk_every -lt 5 ] && _sk_every=5

soak_mem_sample() { # label
	_m=$(awk '/^(Slab|SUnreclaim|VmallocUsed|MemFree):/ { printf "%s %d MB  ", $1, $2 / 1024 }' \
		/proc/meminfo)
	_v=$(grep -c '\[zqgevmodule\]' /proc/vmallocinfo 2>/dev/null)
	_t=$(awk 'NR > 2 { kb = $15 * $6 * 4; if (kb >= 1024) printf "%d %s\n", kb / 1024, $1 }' \
		/proc/slabinfo 2>/dev/null | sort -rn | head -n 4 | awk '{ printf "%s %s MB, ", $2, $1 }')
	log "soak memory $1: ${_m}module vmalloc areas $_v; largest slabs: ${_t%, }"
}

soak_mem_sampler() {
	_n=0
	while :; do
		sleep "$_sk_every"
		_n=$((_n + _sk_every))
		soak_mem_sample "t+${_n}s"
	done
}

# SUnreclaim without debug-objects' own cache: its pool keeps the free
# records of its high-water mark (it gives them back only as later
# objects are freed), which says nothing of what the kernel holds.
sunreclaim_mb() {
	_dbo=$(awk '$1 == "debug_objects_cache" { print int($15 * $6 * 4) }' /proc/slabinfo 2>/dev/null)
	awk -v dbo="${_dbo:-0}" '/^SUnreclaim:/ { print int(($2 - dbo) / 1024) }' /proc/meminfo
}

soak_mem_sample before
_sk_before=$(sunreclaim_mb)
soak_mem_sampler &
_sk_sampler=$!
run zqgev-vmsoak --seconds "$_sk_secs" --seed "${VMTEST_SOAK_SEED:-1}"
kill $_sk_sampler 2>/dev/null
wait $_sk_sampler 2>/dev/null
soak_mem_sample after
_sk_v=$(grep -c '\[zqgevmodule\]' /proc/vmallocinfo 2>/dev/null)
[ "${_sk_v:-0}" -eq 0 ] ||
	fail "soak: $_sk_v vmalloc areas of the module with every slot stopped"
# On the normal kernel the unreclaimable slab comes back to where it was
# (within 32 MB) at once.  Under the debug kernel kmemleak's records of
# the freed objects wait for RCU grace periods and drain for minutes
# after the churn (and their slabs stay partly empty), so the figures are
# shown after at most 60 s and kmemleak's scan after the unload (97-) is
# the check there.
_sk_t=0
_sk_wait=0
[ "${VMTEST_DEBUG:-0}" = 1 ] && _sk_wait=60
while [ "$(sunreclaim_mb)" -gt $((_sk_before + 32)) ] && [ $_sk_t -lt $_sk_wait ]; do
	sleep 5
	_sk_t=$((_sk_t + 5))
done
soak_mem_sample "settled after ${_sk_t}s"
_dbs=/sys/kernel/debug/debug_objects/stats
[ -r $_dbs ] && log "soak: debug objects $(awk '/^pool_(free|used|max_used)/ { printf "%s %s ", $1, $2 }' $_dbs)"
[ "${VMTEST_DEBUG:-0}" = 1 ] || [ "$(sunreclaim_mb)" -le $((_sk_before + 32)) ] ||
	fail "soak: SUnreclaim $(sunreclaim_mb) MB, $_sk_before MB before the soak"
