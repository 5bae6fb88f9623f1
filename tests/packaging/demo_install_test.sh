#!/usr/bin/env bash
# The documented way in, on a fresh tree: ./run demo, then cmake --install
# of the build it made (staged with DESTDIR); then the C++ example of
# docs/library.md, exactly as printed, built with pkg-config against that
# prefix alone and run.
#   demo_install_test.sh SOURCE_DIR WORK_DIR
# WORK_DIR keeps the copy and its build between runs: a run rebuilds only
# what changed.
set -u
src=$1 work=$2
fail() {
	echo "FAILED: $*"
	exit 1
}
mkdir -p "$work"
tree=$work/tree
# The sources as they stand, without build trees and git.
rsync -a --delete --exclude /build/ --exclude /.git/ "$src/" "$tree/" || fail "copying the sources"
rm -rf "$work/dest" "$work/example"

echo "== ./run demo"
(cd "$work" && "$tree/run" demo --frames 3 --no-save --no-progress) >"$work/demo.log" 2>&1 ||
	{ cat "$work/demo.log"; fail "./run demo exit $?"; }
grep -q "^OK: " "$work/demo.log" || { cat "$work/demo.log"; fail "./run demo: no OK line"; }

echo "== cmake --install"
prefix=/opt/zqgev-demo-install-$$
DESTDIR=$work/dest cmake --install "$tree/build/normal" --prefix "$prefix" >"$work/install.log" 2>&1 ||
	{ cat "$work/install.log"; fail "cmake --install after ./run demo"; }
staged=$work/dest$prefix
[ -x "$staged/bin/zqgev" ] || fail "no bin/zqgev"
[ -f "$staged/lib/libzqgev.a" ] || fail "no lib/libzqgev.a"
if [ -f "$tree/build/normal/gst/plugins/libgstzqgev.so" ]; then
	[ -f "$staged/lib/gstreamer-1.0/libgstzqgev.so" ] || fail "no GStreamer plugin"
fi
echo "installed: $(find "$staged" -type f | wc -l) files"

echo "== the C++ example of docs/library.md"
mkdir -p "$work/example"
awk '/^```cpp$/ { on = 1; next } /^```$/ { if (on) exit } on' "$src/docs/library.md" \
	>"$work/example/grab.cpp"
awk '/^```sh$/ { on = 1; next } /^```$/ { on = 0 } on' "$src/docs/library.md" >"$work/example/commands"
[ -s "$work/example/grab.cpp" ] || fail "no cpp block in docs/library.md"
[ "$(wc -l <"$work/example/commands")" -eq 2 ] || { cat "$work/example/commands"; fail "not two commands"; }
build_cmd=$(sed -n 1p "$work/example/commands") run_cmd=$(sed -n 2p "$work/example/commands")
pc=$(dirname "$(find "$staged" -name zqgev.pc)")
# Only the prefix: pkg-config finds nothing of the build or source tree.
(cd "$work/example" && PKG_CONFIG_PATH=$pc PKG_CONFIG_LIBDIR=$pc bash -c "$build_cmd") ||
	fail "$build_cmd"
echo "built: $build_cmd"
case $run_cmd in
"./grab /dev/zqgev0 "*) ;;
*) fail "the example runs as \"$run_cmd\"" ;;
esac
if [ -e /dev/zqgev0 ]; then
	echo "/dev/zqgev0 is there: the example is built, not run against someone's camera"
else
	(cd "$work/example" && bash -c "$run_cmd") >"$work/example/out" 2>&1
	rc=$?
	cat "$work/example/out"
	[ $rc -eq 1 ] || fail "$run_cmd: exit $rc without a node, not 1"
	want='grab: cannot open /dev/zqgev0: no such file: make the nodes with `sudo zqgev nodes` (or mknod /dev/zqgev0 c 120 <slot>)'
	[ "$(cat "$work/example/out")" = "$want" ] || fail "$run_cmd: not the line docs/library.md shows"
	tr '\n' ' ' <"$src/docs/library.md" | tr -s ' ' | grep -qF "$(echo "$want" | tr -s ' ')" ||
		fail "docs/library.md does not show the line the example prints"
fi
echo OK
