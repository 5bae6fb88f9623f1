# 50 cameras at once (zqgev-vmsoak): camsim cameras with loss and
# reordering stream to all 50 slots, which are started and stopped at
# random while their readers are killed mid-read and replaced.
# VMTEST_SOAK_SECONDS and VMTEST_SOAK_SEED (ZQVM_SOAK_* on the host) set
# how long and from which seed; 600 s is the long run (with ZQVM_TIMEOUT
# raised to match).
run zqgev-vmsoak --seconds "${VMTEST_SOAK_SECONDS:-20}" --seed "${VMTEST_SOAK_SEED:-1}"
