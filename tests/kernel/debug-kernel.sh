#!/usr/bin/env bash
# The debug kernel of `run-vm-tests --debug`: Debian's linux-source-6.1
# (the package, /usr/src/linux-source-6.1.tar.xz), configured as
# x86_64_defconfig + kvm_guest.config + debug.config, built once and kept
# outside the checkout, keyed by the source package's version, the
# configuration, the compiler and this recipe.  Sourced by run-vm-tests;
# run on its own it builds the kernel and prints where it is.
#
# Environment:
#   ZQVM_KCACHE  where built kernels are kept
#                (default: ${XDG_CACHE_HOME:-~/.cache}/zqgev-kernel)
#   ZQVM_KJOBS   parallel jobs of the build (default: cores, at most 12)
#
# Sets DEBUG_KDIR (the built tree, for M= builds), DEBUG_IMAGE (the
# bzImage qemu boots), DEBUG_MODROOT
# (its module tree, under lib/modules), DEBUG_KVER.

DEBUG_KSRC_PKG=linux-source-6.1
DEBUG_KSRC_TAR=/usr/src/linux-source-6.1.tar.xz
# Raised when the recipe below changes in a way the key does not see.
DEBUG_KRECIPE=3

debug_kernel_dir() {
	local here ver cc key
	here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
	ver=$(dpkg-query -W -f='${Version}' "$DEBUG_KSRC_PKG" 2>/dev/null) || return 1
	cc=$(gcc --version | head -n 1)
	key=$( { echo "$ver $DEBUG_KRECIPE"; echo "$cc"; cat "$here/debug.config"; } |
		sha256sum | cut -c1-12)
	echo "${ZQVM_KCACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zqgev-kernel}/$ver-$key"
}

# Every line of debug.config must be what the .config says: Kconfig drops
# a symbol whose dependencies are missing without a word.
debug_kernel_check_config() { # fragment, .config
	local line sym bad=0
	while read -r line; do
		case $line in
		CONFIG_*=*)
			sym=${line%%=*}
			grep -qxF -- "$line" "$2" ||
				{ echo "debug kernel: $line wanted, .config has: $(grep -E "^(# )?$sym[= ]" "$2" || echo nothing)"; bad=1; }
			;;
		"# CONFIG_"*" is not set")
			sym=${line#\# }
			sym=${sym%% *}
			! grep -q "^$sym=" "$2" ||
				{ echo "debug kernel: $sym off wanted, .config has: $(grep "^$sym=" "$2")"; bad=1; }
			;;
		esac
	done <"$1"
	return $bad
}

debug_kernel_build() {
	local here dir tree jobs t0 lockfd
	here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
	need_packages "$DEBUG_KSRC_PKG" flex bison bc libelf-dev libssl-dev cpio xz-utils
	dir=$(debug_kernel_dir) || { echo "debug kernel: $DEBUG_KSRC_PKG is not installed"; return 1; }
	tree=$dir/linux
	mkdir -p "$dir"
	# One build at a time; a second run waits for the first one's kernel.
	exec {lockfd}>"$dir/.lock"
	flock "$lockfd"
	if [ ! -f "$dir/done" ]; then
		jobs=${ZQVM_KJOBS:-$(nproc)}
		[ "$jobs" -gt 12 ] && jobs=12
		echo "== debug kernel: building $(basename "$dir") in $dir (-j$jobs)"
		t0=$SECONDS
		rm -rf "$tree" "$dir/build.log"
		mkdir -p "$tree"
		tar -xJf "$DEBUG_KSRC_TAR" -C "$tree" --strip-components=1
		(
			cd "$tree" &&
				make x86_64_defconfig >/dev/null &&
				scripts/kconfig/merge_config.sh -m .config kernel/configs/kvm_guest.config \
					"$here/debug.config" >/dev/null &&
				make olddefconfig >/dev/null
		) >"$dir/build.log" 2>&1 || { tail -n 30 "$dir/build.log"; return 1; }
		debug_kernel_check_config "$here/debug.config" "$tree/.config" || return 1
		# The VM needs none of the few modules defconfig has, but their
		# build writes Module.symvers (for M= builds), and their tree's
		# modules.builtin tells run-vm-tests what not to look for.
		rm -rf "$dir/modroot"
		if ! { nice -n 10 make -C "$tree" -j"$jobs" bzImage modules &&
			make -C "$tree" INSTALL_MOD_PATH="$dir/modroot" modules_install; } \
			>>"$dir/build.log" 2>&1; then
			tail -n 40 "$dir/build.log"
			echo "debug kernel: the build failed (log: $dir/build.log)"
			return 1
		fi
		# Kernels of other sources or configurations are of no further use.
		find "$(dirname "$dir")" -mindepth 1 -maxdepth 1 -type d ! -path "$dir" \
			-exec rm -rf {} +
		echo "$((SECONDS - t0))" >"$dir/build-seconds"
		touch "$dir/done"
		echo "== debug kernel: built in $((SECONDS - t0)) s"
	fi
	exec {lockfd}>&-
	DEBUG_KDIR=$tree
	DEBUG_IMAGE=$tree/arch/x86/boot/bzImage
	DEBUG_MODROOT=$dir/modroot
	DEBUG_KVER=$(make -s -C "$tree" kernelrelease)
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
	set -euo pipefail
	need_packages() {
		local p missing=()
		for p in "$@"; do
			dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
				missing+=("$p")
		done
		[ ${#missing[@]} -eq 0 ] && return 0
		local sudo=""
		[ "$(id -u)" -ne 0 ] && sudo=sudo
		$sudo apt-get update -qq
		DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
	}
	debug_kernel_build
	echo "$DEBUG_KVER $DEBUG_IMAGE"
fi
