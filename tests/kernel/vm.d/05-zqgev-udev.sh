# What a real host's udev does with packaging/udev/60-zqgev.rules, before
# the module is loaded: the VM has no udev, so a small stand-in applies that
# rule file (with its install-time path filled in, as `cmake --install`
# does) to the kernel's real uevents, taken from netlink by busybox's
# uevent.  It knows only the rule's keys (ACTION, SUBSYSTEM, KERNEL as ==,
# RUN+=); a rule with any other key does not apply, and says so.  Also the
# users of the permission checks: acq in group video, other not.
mkdir -p /etc/udev/rules.d
sed 's|@ZQGEV_BIN@|/bin/zqgev|g' /etc/vmtest/60-zqgev.rules.in >/etc/udev/rules.d/60-zqgev.rules
cat >/etc/passwd <<'PW'
root:x:0:0:root:/tmp:/bin/sh
acq:x:1000:1000:acquisition:/tmp:/bin/sh
other:x:1001:1001:other:/tmp:/bin/sh
PW
cat >/etc/group <<'GR'
root:x:0:
video:x:44:acq
acq:x:1000:
other:x:1001:
GR
cat >/tmp/udev-standin <<'SH'
#!/bin/sh
# One uevent, in the environment; applies every rule that matches it.
kernel=${DEVPATH##*/}
while IFS= read -r line; do
	case $line in '' | '#'*) continue ;; esac
	ok=1 run= rest=$line
	while [ -n "$rest" ]; do
		item=${rest%%, *}
		if [ "$item" = "$rest" ]; then rest=; else rest=${rest#*, }; fi
		case $item in
		ACTION==\"*\") [ "$ACTION" = "$(echo "$item" | sed 's/^[A-Z]*=="\(.*\)"$/\1/')" ] || ok=0 ;;
		SUBSYSTEM==\"*\") [ "$SUBSYSTEM" = "$(echo "$item" | sed 's/^[A-Z]*=="\(.*\)"$/\1/')" ] || ok=0 ;;
		KERNEL==\"*\") [ "$kernel" = "$(echo "$item" | sed 's/^[A-Z]*=="\(.*\)"$/\1/')" ] || ok=0 ;;
		RUN+=\"*\") run=$(echo "$item" | sed 's/^RUN+="\(.*\)"$/\1/') ;;
		*)
			echo "udev: key not known here, rule not applied: $item"
			ok=0
			;;
		esac
	done
	[ $ok = 1 ] && [ -n "$run" ] || continue
	echo "udev: $ACTION $DEVPATH: $run"
	$run
	echo "udev: $ACTION $DEVPATH: exit $?"
done </etc/udev/rules.d/60-zqgev.rules >>/tmp/udev.log 2>&1
SH
chmod 755 /tmp/udev-standin
: >/tmp/udev.log
uevent /tmp/udev-standin &
UDEV_STANDIN_PID=$!
log "udev stand-in (pid $UDEV_STANDIN_PID) applies: $(grep -c RUN /etc/udev/rules.d/60-zqgev.rules) rules"

# udev_wait ACTION: the stand-in has run the rule for ACTION of the module
# (up to 10 s); shows what it did.
udev_wait() {
	_uw=0
	while ! grep -q "^udev: $1 /module/zqgevmodule: exit" /tmp/udev.log; do
		_uw=$((_uw + 1))
		[ $_uw -le 100 ] || { fail "udev: no $1 event of the module handled"; cat /tmp/udev.log; return 1; }
		usleep 100000
	done
	grep -A3 "^udev: $1 /module/zqgevmodule: " /tmp/udev.log | grep -v '^--$'
	grep -q "^udev: $1 /module/zqgevmodule: exit 0$" /tmp/udev.log ||
		fail "udev: the rule's command for $1 failed"
	sed -i "/^udev: $1 \/module\/zqgevmodule: /d" /tmp/udev.log
}

# nodes_absent: no /dev/zqgev0..49 is left.
nodes_absent() {
	_na=""
	for _n in $(seq 0 49); do
		[ -e /dev/zqgev$_n ] && _na="$_na zqgev$_n"
	done
	[ -z "$_na" ] || fail "nodes left:$_na"
}
