# The nodes as udev makes them on load (the rule runs `zqgev nodes`):
# /dev/zqgev0..49, character 120:N, root:video, 0660; a user of group video
# opens one, another user cannot; and a grab through one of them as that
# user, camsim in the camera namespace as root.
udev_wait add
bad=""
for n in $(seq 0 49); do
	s=$(stat -c '%F %t:%T %U:%G %a' /dev/zqgev$n 2>&1)
	[ "$s" = "character special file 78:$(printf %x $n) root:video 660" ] || bad="$bad zqgev$n($s)"
done
[ -z "$bad" ] || fail "nodes not as made:$bad"
[ -e /dev/zqgev50 ] && fail "a node for slot 50"
log "nodes: /dev/zqgev0..49 character 120:N root:video 0660"
su acq -s /bin/sh -c 'exec 3<>/dev/zqgev12' || fail "acq (group video) cannot open /dev/zqgev12"
if su other -s /bin/sh -c 'exec 3<>/dev/zqgev12' 2>/tmp/other.err; then
	fail "other (not in group video) opened /dev/zqgev12"
else
	grep -q "Permission denied" /tmp/other.err || fail "other: $(cat /tmp/other.err)"
	log "nodes: other (not in video) refused: $(cat /tmp/other.err)"
fi
# vmstream's cli runs `ZQGEV grab` and `ZQGEV camsim`: the grab as acq.
# No loss: this is about the nodes; loss and resend are 40-'s.
cat >/tmp/zqgev-acq <<'SH'
#!/bin/sh
[ "$1" = grab ] && exec su -s /bin/sh -c 'id -un >/tmp/grab-user; exec /bin/zqgev "$@"' -- acq zqgev "$@"
exec /bin/zqgev "$@"
SH
chmod 755 /tmp/zqgev-acq
log "run: zqgev-vmstream cli /tmp/zqgev-acq /dev/zqgev12 12 30 0 (grab as acq)"
zqgev-vmstream cli /tmp/zqgev-acq /dev/zqgev12 12 30 0 >/tmp/acq.log 2>&1
acq_rc=$?
cat /tmp/acq.log
[ $acq_rc -eq 0 ] || fail "grab as acq through /dev/zqgev12: exit $acq_rc"
grep -Eq '^\| Frames complete +\| +30 \|$' /tmp/acq.log || fail "grab as acq: not 30 frames complete"
[ "$(cat /tmp/grab-user 2>/dev/null)" = acq ] || fail "the grab ran as '$(cat /tmp/grab-user 2>/dev/null)', not acq"
log "nodes: done"
