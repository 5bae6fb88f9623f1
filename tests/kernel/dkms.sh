# DKMS build of the module, sourced by run-vm-tests: `dkms install` of the
# module's source directory (with its dkms.conf) against the same Debian
# kernel headers as the kbuild build, the target's cross
# compiler given as a user would (CROSS_COMPILE in the environment).  The
# trees are private (build/kernel/<arch>/dkms), and DKMS's signing key,
# which it makes on first use under /var/lib/dkms, and the module tree it
# installs into go to tmpfs mounts of a private mount namespace: the host's
# DKMS state and modules are not touched.  Then what a kernel update does:
# the build for the kernel taken away (dkms unbuild), dkms autoinstall must
# bring it back (AUTOINSTALL).  The
# module it built must carry the module's metadata and the target kernel's
# vermagic like the kbuild one (check_modinfo), and the VM loads it too
# (vm.d/95-).  The installed module has no debug information (stripped
# with the target's strip).  Sets DKMS_KO.
#
# Also the way without DKMS, through the Makefile beside Kbuild: `make
# KDIR=...` in a copy of the sources, `make install` into a staging root
# (module under updates/, stripped of its debug information, depmod run
# there), and the message that names the headers package when there are
# none.

dkms_build() { # arch
	local arch=$1 work=$CACHE/$arch$VARIANT/dkms darch ver modver log rc=0 ko a envs=()
	ver=$(sed -n 's/^PACKAGE_VERSION="\(.*\)"$/\1/p' "$SRC/dkms.conf")
	modver=$(sed -n 's/^MODULE_VERSION("\(.*\)");$/\1/p' "$SRC/qel_filter.c")
	if [ -z "$ver" ] || [ "$ver" != "$modver" ]; then
		echo "kernel-vm: $arch: FAILED: dkms.conf PACKAGE_VERSION '$ver' is not the module's version '$modver'"
		return 1
	fi
	case $arch in
	x86_64) darch=x86_64 ;;
	arm64) darch=aarch64 ;;
	esac
	# ARCH comes from the headers (.kernelvariables); CROSS_COMPILE from us.
	for a in "${MAKEARGS[@]}"; do
		case $a in CROSS_COMPILE=*) envs+=("$a") ;; esac
	done
	rm -rf "$work"
	mkdir -p "$work/tree" "$work/src"
	log=$work/dkms.log
	say "$arch: dkms install zqgevmodule/$ver from GEV/FilterDriverLinux for $KVER"
	# The documented command as it stands (dkms install DIR: add, build,
	# install), into a tmpfs /lib/modules of the private namespace that holds
	# the target kernel's lists of modules; what it installed is copied out.
	# The tmpfs needs its mount points: a container without kernel modules
	# has no /lib/modules (an empty one is all this leaves behind).
	$SUDO mkdir -p /lib/modules /var/lib/dkms
	# shellcheck disable=SC2016
	$SUDO env "${envs[@]}" SRC="$SRC" KVER="$KVER" DARCH="$darch" KDIR="$KDIR" WORK="$work" VER="$ver" \
		MODTREE="$MODTREE" \
		unshare --mount --propagation private bash -c '
		set -e
		mount -t tmpfs dkms-keys /var/lib/dkms
		mount -t tmpfs dkms-modules /lib/modules
		mkdir "/lib/modules/$KVER"
		for f in modules.order modules.builtin modules.builtin.modinfo; do
			[ ! -f "$MODTREE/$f" ] || cp "$MODTREE/$f" "/lib/modules/$KVER/"
		done
		dkms install "$@" "$SRC" -k "$KVER" -a "$DARCH" --kernelsourcedir "$KDIR" -j 2
		dkms status "$@" >"$WORK/status"
		cp -a "/lib/modules/$KVER" "$WORK/installed"
		# What a new kernel triggers (its postinst runs dkms autoinstall):
		# with the build for this kernel taken away, AUTOINSTALL brings it back.
		dkms unbuild "$@" "zqgevmodule/$VER" -k "$KVER" -a "$DARCH"
		[ ! -e "/lib/modules/$KVER/updates/dkms/zqgevmodule.ko" ]
		dkms autoinstall "$@" -k "$KVER" -a "$DARCH" --kernelsourcedir "$KDIR" -j 2
		dkms status "$@" >"$WORK/status.autoinstall"
		cp "/lib/modules/$KVER/updates/dkms/zqgevmodule.ko" "$WORK/autoinstalled.ko"' _ \
		--dkmstree "$work/tree" --sourcetree "$work/src" \
		>"$log" 2>&1 </dev/null || rc=$?
	ko=$work/tree/zqgevmodule/$ver/$KVER/$darch/module/zqgevmodule.ko
	if [ $rc -ne 0 ] || [ ! -f "$ko" ]; then
		tail -n 40 "$log"
		find "$work/tree" -name make.log -exec tail -n 40 {} \;
		echo "kernel-vm: $arch: FAILED: dkms install (exit $rc; log: $log)"
		return 1
	fi
	[ -f "$work/src/zqgevmodule-$ver/dkms.conf" ] ||
		{ echo "kernel-vm: $arch: FAILED: dkms copied no sources"; return 1; }
	grep -q "^zqgevmodule/$ver, $KVER, $darch: installed" "$work/status" ||
		{ echo "kernel-vm: $arch: FAILED: dkms status: $(cat "$work/status")"; return 1; }
	grep -q "^zqgevmodule/$ver, $KVER, $darch: installed" "$work/status.autoinstall" &&
		cmp -s "$ko" "$work/autoinstalled.ko" ||
		{ echo "kernel-vm: $arch: FAILED: dkms autoinstall: $(cat "$work/status.autoinstall")"; return 1; }
	[ -f "$work/installed/updates/dkms/zqgevmodule.ko" ] &&
		grep -qx "updates/dkms/zqgevmodule.ko:" "$work/installed/modules.dep" || {
		echo "kernel-vm: $arch: FAILED: dkms install: no updates/dkms/zqgevmodule.ko in modules.dep of $KVER"
		return 1
	}
	# Installed as distributions install modules: without debug information
	# (stripped with the target's strip; the host's cannot read arm64).
	for a in "$work/installed/updates/dkms/zqgevmodule.ko" "$work/autoinstalled.ko"; do
		has_debug_info "$a" || continue
		echo "kernel-vm: $arch: FAILED: dkms install: ${a#"$work"/} has $(debug_sections "$a") debug sections (not stripped)"
		return 1
	done
	KO=$ko check_modinfo "$arch" || { echo "kernel-vm: $arch: FAILED: the DKMS module's metadata"; return 1; }
	DKMS_KO=$ko
	echo "   dkms: $(cat "$work/status") (again after unbuild and autoinstall); built, stripped ($(stat -c %s "$ko") bytes)$(grep -q '^Signing module' "$log" && echo ', signed with a throwaway key,') ${ko#"$ROOT"/}"
	plain_make_build "$arch" || return 1
}

plain_make_build() { # arch
	local arch=$1 work=$CACHE/$arch$VARIANT/plain out
	rm -rf "$work"
	mkdir -p "$work"
	cp -r "$SRC" "$work/src"
	say "$arch: make and make install in GEV/FilterDriverLinux against $KVER"
	if ! make -C "$work/src" KDIR="$KDIR" "${MAKEARGS[@]}" -j2 >"$work/make.log" 2>&1 ||
		! make -C "$work/src" KDIR="$KDIR" "${MAKEARGS[@]}" INSTALL_MOD_PATH="$work/root" \
			install >>"$work/make.log" 2>&1; then
		tail -n 40 "$work/make.log"
		echo "kernel-vm: $arch: FAILED: make, make install (log: $work/make.log)"
		return 1
	fi
	grep -qx "updates/zqgevmodule.ko:" "$work/root/lib/modules/$KVER/modules.dep" 2>/dev/null || {
		echo "kernel-vm: $arch: FAILED: make install: no updates/zqgevmodule.ko in modules.dep of $KVER"
		return 1
	}
	# The build keeps its debug information (where the kernel builds
	# modules with it: the debug kernel does not), the installed module
	# has none.
	if { grep -q '^CONFIG_DEBUG_INFO=y' "$KDIR/.config" && ! has_debug_info "$work/src/zqgevmodule.ko"; } ||
		has_debug_info "$work/root/lib/modules/$KVER/updates/zqgevmodule.ko"; then
		echo "kernel-vm: $arch: FAILED: make install: debug sections built $(debug_sections "$work/src/zqgevmodule.ko"), installed $(debug_sections "$work/root/lib/modules/$KVER/updates/zqgevmodule.ko") (the installed module is to be stripped)"
		return 1
	fi
	out=$(make -C "$work/src" KDIR="$work/no-headers" 2>&1) && {
		echo "kernel-vm: $arch: FAILED: make without headers succeeded"
		return 1
	}
	case $out in *"no kernel headers at $work/no-headers"*"linux-headers-"*) ;; *)
		echo "kernel-vm: $arch: FAILED: make without headers says: $out"
		return 1
		;;
	esac
	echo "   make install: lib/modules/$KVER/updates/zqgevmodule.ko, in modules.dep, stripped ($(stat -c %s "$work/root/lib/modules/$KVER/updates/zqgevmodule.ko") bytes, built $(stat -c %s "$work/src/zqgevmodule.ko"))"
}

# Debug sections of an ELF object (readelf reads every architecture's).
debug_sections() { # file
	readelf -SW "$1" 2>/dev/null | grep -c ' \.debug_'
}
has_debug_info() { # file
	[ "$(debug_sections "$1")" -gt 0 ]
}
