# camsim streams 1000 blocks with 5 % data-packet loss and 10 % of its
# retransmissions lost from a camera network namespace over veth; the
# module reassembles them with resend requests, asking again for what did
# not come, and they are read through a node of slot 7, each checked byte
# for byte.
mknod /dev/zqgev7 c 120 7 2>/dev/null
run zqgev-vmstream /dev/zqgev7 7 1000 0.05 0.1

# The same through the zqgev CLI: `zqgev camsim` in the camera namespace,
# `zqgev grab --device --verify-camsim` reading 100 blocks, each compared
# byte for byte with camsim's pattern; the losses must have been repaired
# by resend requests that camsim answered.
log "run: zqgev-vmstream cli /bin/zqgev /dev/zqgev7 7 100 0.02"
zqgev-vmstream cli /bin/zqgev /dev/zqgev7 7 100 0.02 >/tmp/cli.log 2>&1
cli_rc=$?
cat /tmp/cli.log
[ $cli_rc -eq 0 ] || fail "zqgev camsim and grab: exit $cli_rc"
cli_has() { # ERE, what
	grep -Eq "$1" /tmp/cli.log || fail "zqgev camsim and grab: $2"
}
cli_has '^\| Frames read +\| +100 of 100 \|$' "not 100 frames read"
cli_has '^\| Frames complete +\| +100 \|$' "not 100 frames complete"
cli_has "^\\| Frames unlike camsim's pattern +\\| +0 \\|\$" "frames unlike the pattern"
cli_has '^\| Blocks lost \(module statistics\) +\| +0 \|$' "lost blocks"
cli_has '^\| Packets dropped \(leaders, trailers\) +\| +[1-9][0-9]* ' "camsim dropped nothing"
cli_has '^\| Resend commands +\| +[1-9][0-9]* \|$' "no resend command reached camsim"
cli_has '^\| Packets resent +\| +[1-9][0-9]* \|$' "camsim resent nothing"
cli_has '^\| Packets requested, first copy never came +\| +[1-9][0-9]* \|$' "no packet requested"
cli_has '^\| Retransmitted packets received +\| +[1-9][0-9]* \|$' "no resent packet received"
log "zqgev camsim and grab --verify-camsim: done"
