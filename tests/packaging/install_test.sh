#!/usr/bin/env bash
# cmake --install into a fresh prefix, then use the prefix as a user would:
# zqgev runs from its bin, the udev rule names that zqgev, and a program
# built with pkg-config against the prefix alone links libzqgev and calls it.
# Staged with DESTDIR, so that nothing lands outside the scratch directory
# even for an absolute rules directory, and the staged tree is not where
# the prefix says: zqgev.pc must find its files from its own place.
#   install_test.sh BUILD_DIR CLIENT_SOURCE CXX "EXTRA_FLAGS" VERSION RULES_DIR
#                   CAMERA_SOURCE|none
set -u
build=$1 src=$2 cxx=$3 flags=$4 version=$5 rules_dir=$6 camera_src=$7
command -v pkg-config >/dev/null || { echo "skipped: no pkg-config"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/dest
prefix=/opt/zqgev-install-test-$$
fails=0
fail() {
	echo "FAIL: $*"
	fails=$((fails + 1))
}

DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
	{ cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
[ ! -e "$prefix" ] || { echo "FAIL: cmake --install wrote to $prefix, not under DESTDIR"; exit 1; }
staged=$dest$prefix

[ -x "$staged/bin/zqgev" ] || fail "no bin/zqgev"
"$staged/bin/zqgev" --help >"$work/help" 2>&1 || fail "installed zqgev --help exits $?"
grep -q nodes "$work/help" || fail "installed zqgev has no nodes command"
for h in zqgev.h accounting.h zqgev_ioctl.h qel_types.h; do
	[ -f "$staged/include/zqgev/$h" ] || fail "no include/zqgev/$h"
done
case $rules_dir in
/*) rule=$dest$rules_dir/60-zqgev.rules ;;
*) rule=$staged/$rules_dir/60-zqgev.rules ;;
esac
if [ -f "$rule" ]; then
	grep -qF "ACTION==\"add\", SUBSYSTEM==\"module\", KERNEL==\"zqgevmodule\", RUN+=\"$prefix/bin/zqgev nodes\"" "$rule" ||
		fail "the udev rule does not run the installed zqgev nodes on load: $(cat "$rule")"
	grep -qF "RUN+=\"$prefix/bin/zqgev nodes --remove\"" "$rule" ||
		fail "the udev rule does not remove the nodes on unload"
else
	fail "no $rules_dir/60-zqgev.rules"
fi

pc=$(find "$staged" -name zqgev.pc)
[ -n "$pc" ] || { fail "no zqgev.pc"; exit 1; }
# Only the prefix: no trace of the build or source tree may be needed.
export PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=$(dirname "$pc")
got=$(pkg-config --modversion zqgev) || fail "pkg-config does not read zqgev.pc"
[ "$got" = "$version" ] || fail "zqgev.pc version is '$got', not $version"
pcflags=$(pkg-config --cflags --libs zqgev) || fail "pkg-config --cflags --libs zqgev"
echo "pkg-config --cflags --libs zqgev: $pcflags"
for w in $pcflags; do
	case $w in
	-I*) [ "$(realpath -m "${w#-I}")" = "$(realpath "$staged/include")" ] || fail "$w is not the prefix's include" ;;
	-L*) [ "$(realpath -m "${w#-L}")" = "$(realpath "$staged/lib")" ] || fail "$w is not the prefix's lib" ;;
	esac
done
# shellcheck disable=SC2086
(cd "$work" && "$cxx" -std=c++20 $flags "$src" $pcflags -o client) ||
	{ fail "a program against the installed libzqgev does not build"; exit 1; }
"$work/client" "$work/no/such/zqgev0" || fail "the installed library's calls failed"

if [ "$camera_src" != none ]; then
	[ -f "$staged/include/zqgev/camera.h" ] || fail "no include/zqgev/camera.h"
	# aravis-0.8 itself comes from the system's pkg-config directories.
	PKG_CONFIG_LIBDIR=$(dirname "$pc"):$(pkg-config --variable pc_path pkg-config)
	camflags=$(pkg-config --cflags --libs zqgev-camera) || fail "pkg-config zqgev-camera"
	echo "pkg-config --cflags --libs zqgev-camera: $camflags"
	# shellcheck disable=SC2086
	if (cd "$work" && "$cxx" -std=c++20 $flags "$camera_src" $camflags -o camera); then
		"$work/camera" || fail "the installed camera library's calls failed"
	else
		fail "a program against the installed libzqgev_camera does not build"
	fi
fi

[ $fails -eq 0 ] || { echo "install test: $fails failures"; exit 1; }
echo "install test: passed"
