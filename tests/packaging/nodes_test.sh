#!/usr/bin/env bash
# zqgev nodes in a scratch directory, as udev runs it on load and unload:
# the 50 nodes with their numbers, owner, group and mode; made again over
# nodes whose access was changed; names held by other files left alone and
# reported; --remove takes only nodes of major 120.  Needs root (mknod).
set -u
zqgev=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (mknod)"; exit 77; }
getent group video >/dev/null || { echo "skipped: no group video"; exit 77; }
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
fails=0
fail() {
	echo "FAIL: $*"
	fails=$((fails + 1))
}
# expect RC CMD...: runs CMD, checks its exit status, keeps its output.
expect() {
	local want=$1 rc
	shift
	"$@" >"$d.out" 2>&1
	rc=$?
	cat "$d.out"
	[ $rc -eq "$want" ] || fail "'$*' exited $rc, not $want"
}
# node N: the node is character 120:N, root:video, 0660.
node() {
	local s
	s=$(stat -c '%F %t:%T %U:%G %a' "$d/zqgev$1" 2>/dev/null)
	[ "$s" = "character special file 78:$(printf %x "$1") root:video 660" ] ||
		fail "zqgev$1 is '$s'"
}
gid=$(getent group video | cut -d: -f3)

expect 0 "$zqgev" nodes --dir "$d"
for n in $(seq 0 49); do node "$n"; done
[ "$(ls "$d" | wc -l)" -eq 50 ] || fail "not 50 names: $(ls "$d" | tr '\n' ' ')"
grep -q "50 made, 0 already there" "$d.out" || fail "summary of the first run"

# Changed access is set back; a node given by number of group is accepted.
chmod 0666 "$d/zqgev8"
chown nobody:root "$d/zqgev9"
expect 0 "$zqgev" nodes --dir "$d" --group "$gid"
node 8
node 9
grep -q "0 made, 50 already there" "$d.out" || fail "summary of the second run"

# Names held by something else: left exactly as they are, reported, exit 1;
# the others are still made.
rm "$d/zqgev3" "$d/zqgev7" "$d/zqgev20"
echo keep >"$d/zqgev3"
chmod 0644 "$d/zqgev3"
mknod "$d/zqgev7" c 1 3
ln -s /etc/passwd "$d/zqgev12.tmp" && rm "$d/zqgev12" && mv "$d/zqgev12.tmp" "$d/zqgev12"
before=$(stat -c '%a %U' /etc/passwd)
expect 1 "$zqgev" nodes --dir "$d"
grep -q "zqgev3 exists and is not character device 120:3: left as it is" "$d.out" ||
	fail "the regular file is not reported"
grep -q "zqgev7 exists and is not character device 120:7" "$d.out" || fail "the 1:3 node is not reported"
grep -q "zqgev12 exists and is not character device 120:12" "$d.out" || fail "the link is not reported"
[ "$(cat "$d/zqgev3")" = keep ] && [ "$(stat -c %a "$d/zqgev3")" = 644 ] || fail "zqgev3 changed"
[ "$(stat -c '%t:%T %a' "$d/zqgev7")" = "1:3 $(stat -c %a "$d/zqgev7")" ] || fail "zqgev7 changed"
[ "$(stat -c '%a %U' /etc/passwd)" = "$before" ] || fail "a link was followed: /etc/passwd changed"
node 20

# Bad settings: one clear line, exit 2, nothing touched.
expect 2 "$zqgev" nodes --dir "$d" --group no-such-group-$$
grep -q 'no group "no-such-group-' "$d.out" || fail "unknown group message"
expect 2 "$zqgev" nodes --dir "$d/none"

# --remove: every node of major 120, nothing else.
expect 1 "$zqgev" nodes --dir "$d" --remove
grep -q "47 nodes of major 120 removed" "$d.out" || fail "summary of the removal"
left=$(ls "$d" | sort | tr '\n' ' ')
[ "$left" = "zqgev12 zqgev3 zqgev7 " ] || fail "left after --remove: $left"
rm -f "$d/zqgev3" "$d/zqgev7" "$d/zqgev12"
expect 0 "$zqgev" nodes --dir "$d" --remove
grep -q "0 nodes of major 120 removed" "$d.out" || fail "removal with nothing there"

[ $fails -eq 0 ] || { echo "nodes test: $fails failures"; exit 1; }
echo "nodes test: passed"
