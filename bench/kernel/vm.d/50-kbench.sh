# The real-kernel bench (bench/kernel/zqkb.cpp).  Sourced by /init; the
# host chooses what runs on the kernel command line:
#   zqkb=probe           only show that the VM boots (the KVM test boot)
#   zqkb=run             the bench, with zqkb.rates=50,100,0 zqkb.reps=3
#                        zqkb.warmup=1 zqkb.window=3 zqkb.rx=device-read,...
#                        zqkb.multi=FPS zqkb.multirx=device-read,...
#                        zqkb.cpus=SRC,SOFTIRQ,RX zqkb.require=1 (smoke:
#                        every receiver completes a frame) zqkb.perf=1
#                        (a profiling boot: perf in every window)
kb_arg() { # name: its value on the command line, commas as spaces
	tr ' ' '\n' </proc/cmdline | sed -n "s/^$1=//p" | tail -n 1 | tr ',' ' '
}
kb_mode=$(kb_arg zqkb)
log "kbench: mode ${kb_mode:-none}, $(grep -c ^processor /proc/cpuinfo) CPUs, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)"
case $kb_mode in
probe)
	run zqkb probe
	;;
run)
	set -- run
	for kb_kv in rates:--rates reps:--reps warmup:--warmup window:--window rx:--receivers \
		multi:--multi multirx:--multi-receivers require:--require-frames perf:--perf; do
		kb_v=$(kb_arg "zqkb.${kb_kv%%:*}")
		[ -n "$kb_v" ] && set -- "$@" "${kb_kv#*:}" "$kb_v"
	done
	# zqkb.cpus=SRC,SOFTIRQ,RX keeps its commas.
	kb_c=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^zqkb.cpus=//p' | tail -n 1)
	if [ -n "$kb_c" ]; then
		run zqkb "$@" --cpus "$kb_c"
	else
		run zqkb "$@"
	fi
	;;
*)
	fail "kbench: no zqkb= on the kernel command line"
	;;
esac
