#!/usr/bin/env python3
"""The real-kernel bench's report, from the VM's console.

    bench/kernel/report.py CONSOLE_LOG [HEADER_LINE...]

Reads the "kbench: result key=value ..." lines of zqkb and prints, per rate
and receiver: frames complete / failed / sent (summed over the
repetitions), the rate reached in the window, CPU seconds per GB (of the
frames the source sent in the window) of the receiving process, of the CPU
that runs the receive softirq, in total (all CPUs, net of the source alone
at the same rate in the same repetition) and of receiving (all CPUs less the
source process and the idle VM), each as the range over the repetitions, and
the ratios to aravis-packet within each repetition, as ranges; then each
receiver's highest lossless rate and the 50 cameras against one.
"""
import re
import sys
from collections import defaultdict

REF = "aravis-packet"


def parse(path):
    runs = []
    seen = set()
    parse.skipped = 0
    for line in open(path, errors="replace"):
        m = re.match(r"^kbench: result (.*)$", line.strip())
        if not m:
            continue
        try:
            r = {}
            for kv in m.group(1).split():
                k, _, v = kv.partition("=")
                r[k] = v
            for k in ("rep", "cams", "sent", "complete", "failed", "wblocks", "rx", "src",
                      "busy", "softirq", "hz", "bytes", "rpscpu"):
                r[k] = int(r[k])
            r["fps"] = float(r["fps"])
            # Per CPU: busy and softirq ticks (sampled at ticks), idle + iowait
            # ticks (measured where the tick stops in idle), ms run by tasks.
            r["percpu"] = [[int(x) for x in c.split("/")] for c in r["cpus"].split(",")]
            r["window"] = float(r["window"])
            # Per CPU, counted: NET_RX softirqs run, function-call (CAL) and
            # rescheduling (RES) IPIs received.
            if "irqs" in r:
                r["irqs"] = [[int(x) for x in c.split("/")] for c in r["irqs"].split(",")]
            r["packets"] = int(r.get("packets", 0))
            # The receivers' and the source's CPU seconds: from schedstat's
            # nanoseconds where the line has them, else from whole ticks.
            hz = r["hz"]
            r["rx_s"] = int(r["rxns"]) / 1e9 if "rxns" in r else r["rx"] / hz
            r["src_s"] = int(r["srcns"]) / 1e9 if "srcns" in r else r["src"] / hz
        except (KeyError, ValueError):
            # A line broken by other console output.
            parse.skipped += 1
            continue
        # zqkb prints every result again at the end (the console may have
        # dropped one), and the VM's step log repeats its last lines.
        key = (r["phase"], r["rep"], r["cams"], r["fps"], r["receiver"])
        if key in seen:
            continue
        seen.add(key)
        runs.append(r)
    return runs


def derive(runs):
    base = {(r["phase"], r["rep"], r["cams"], r["fps"]): r
            for r in runs if r["receiver"] == "baseline"}
    idle = {r["rep"]: r for r in runs if r["receiver"] == "idle"}
    for r in runs:
        hz = r["hz"]
        gb = r["wblocks"] * r["bytes"] / 1e9
        r["reached"] = r["wblocks"] / r["window"] if r["window"] > 0 else 0
        r["gb"] = gb
        # Busy seconds of each CPU: the window less its idle time.
        r["cpu_busy"] = [max(0.0, r["window"] - c[2] / hz) for c in r["percpu"]]
        r["total"] = sum(r["cpu_busy"])
        # The busy ticks /proc/stat sampled, against the busy time measured.
        r["sampled"] = (r["busy"] / hz) / r["total"] if r["total"] > 0 else None
    for r in runs:
        hz, gb = r["hz"], r["gb"]
        if gb <= 0 or r["receiver"] == "idle":
            continue
        r["si_gb"] = r["cpu_busy"][r["rpscpu"]] / gb
        r["src_gb"] = r["src_s"] / gb
        i = idle.get(r["rep"])
        if i:
            # Everything but the source process and the idle VM's own
            # housekeeping: what receiving the stream costs, all CPUs.
            r["recv_gb"] = (r["total"] - r["src_s"]
                            - i["total"] * r["window"] / i["window"]) / gb
        if r["receiver"] == "baseline":
            continue
        r["rx_gb"] = r["rx_s"] / gb
        b = base.get((r["phase"], r["rep"], r["cams"], r["fps"]))
        if b:
            net = r["total"] - b["total"] * r["window"] / b["window"]
            r["total_gb"] = net / gb
            # The same with the source process's own time taken out of both:
            # its run-to-run scatter is most of the difference of two runs.
            own = r["src_s"] - b["src_s"] * r["window"] / b["window"]
            r["added_gb"] = (net - own) / gb
    return runs


def rng(vals, fmt="{:.3f}"):
    vals = [v for v in vals if v is not None]
    if not vals:
        return "-"
    lo, hi = min(vals), max(vals)
    if fmt.format(lo) == fmt.format(hi):
        return fmt.format(lo)
    return fmt.format(lo) + "-" + fmt.format(hi)


def rate_name(fps):
    return "unpaced" if fps == 0 else "%g fps" % fps


def main():
    runs = derive(parse(sys.argv[1]))
    for h in sys.argv[2:]:
        print(h)
    if not runs:
        print("no results")
        return 1
    if parse.skipped:
        print("%d result line(s) broken by other console output, left out (each run's "
              "line is printed twice)" % parse.skipped)
    one = [r for r in runs if r["phase"] == "rates"]
    multi_fps = {r["fps"] for r in runs if r["phase"] == "multi"}
    reps = sorted({r["rep"] for r in runs})
    print("1024x1024 Mono8, 8192-byte packets (8156 data bytes), veth MTU 9000; "
          "%d repetition(s), interleaved; ranges over them" % len(reps))
    print("CPU per GB: seconds per GB of frames the source sent in the window; "
          "rx = the receiving process (its threads' run time, /proc/PID/task/*/schedstat, or /proc/PID/stat's whole ticks in older result lines), RPS CPU = the busy time of the "
          "CPU where RPS puts the receive softirq (nothing else is placed there), "
          "total = all CPUs' busy time net of the source alone at the same rate in the "
          "same repetition (where the stream still passes veth, IP and UDP to a port "
          "nobody holds: the baseline row's receive figure); receive = all CPUs' busy "
          "time less the source process's own and the idle VM's; added = total with the "
          "source process's own time taken out of both runs (receive net of the "
          "baseline's receive); "
          "x = ratio to %s in the same repetition" % REF)
    print("busy = the window less each CPU's idle time (/proc/stat); /proc/stat's busy "
          "ticks (user, system, irq, softirq; sampled at ticks) came to %s of it"
          % rng([r["sampled"] for r in runs], "{:.2f}"))
    # The source's CPU holds little but the source: its busy time should
    # come to at least the source process's own.
    chk = [r["cpu_busy"][int(r.get("srccpu", 1))] / r["src_s"] for r in runs
           if r["receiver"] != "idle"
           if r["src_s"] > 0 and int(r.get("srccpu", 1)) < len(r["cpu_busy"])]
    print("the source's CPU: busy time / the source process's time %s" % rng(chk, "{:.2f}"))
    print()
    hdr = ("| rate | receiver | complete / failed / sent | fps reached | rx s/GB | "
           "RPS CPU s/GB | total s/GB | receive s/GB | rx x | RPS CPU x | total x | "
           "receive x | added x | source s/GB |")
    print(hdr)
    print("|" + "---|" * (hdr.count("|") - 1))
    by = defaultdict(list)
    order = []
    for r in one:
        key = (r["fps"], r["receiver"])
        if key not in by:
            order.append(key)
        by[key].append(r)
    rates = []
    for f, _ in order:
        if f not in rates:
            rates.append(f)
    rates.sort(key=lambda f: (f == 0, f))
    ref = {(r["rep"], r["fps"]): r for r in one if r["receiver"] == REF}
    for f in rates:
        for (ff, rx) in [k for k in order if k[0] == f]:
            rs = by[(ff, rx)]
            c = sum(r["complete"] for r in rs)
            fl = sum(r["failed"] for r in rs)
            s = sum(r["sent"] for r in rs)

            def ratio(key):
                out = []
                for r in rs:
                    a = ref.get((r["rep"], r["fps"]))
                    # A difference of two runs can come out near zero for
                    # Aravis too: no ratio to that.
                    if a and key in r and a.get(key) and abs(a[key]) >= 0.1:
                        out.append(r[key] / a[key])
                return rng(out, "{:.2f}x")
            cells = [rate_name(f), rx,
                     "-" if rx == "baseline" else "%d / %d / %d" % (c, fl, s),
                     rng([r["reached"] for r in rs], "{:.1f}"),
                     rng([r.get("rx_gb") for r in rs]),
                     rng([r.get("si_gb") for r in rs]),
                     rng([r.get("total_gb") for r in rs]),
                     rng([r.get("recv_gb") for r in rs]),
                     "-" if rx in ("baseline", REF) else ratio("rx_gb"),
                     "-" if rx in ("baseline", REF) else ratio("si_gb"),
                     "-" if rx in ("baseline", REF) else ratio("total_gb"),
                     "-" if rx in ("baseline", REF) else ratio("recv_gb"),
                     "-" if rx in ("baseline", REF) else ratio("added_gb"),
                     rng([r.get("src_gb") for r in rs])]
            print("| " + " | ".join(cells) + " |")
    print()
    print("Highest lossless rate (no failed frame in any repetition; the rate reached in "
          "the window, frames a second):")
    recs = []
    for _, rx in order:
        if rx not in recs and rx not in ("baseline", "idle"):
            recs.append(rx)
    for rx in recs:
        best = None
        for f in rates:
            rs = by.get((f, rx), [])
            if rs and all(r["failed"] == 0 for r in rs):
                got = min(r["reached"] for r in rs)
                best = got if best is None else max(best, got)
        print("  %-14s %s" % (rx, "none" if best is None else "%.1f fps (%.0f MB/s)" % (
            best, best * runs[0]["bytes"] / 1e6)))
    if any("irqs" in r and r["packets"] for r in one):
        print()
        print("The source's CPU and the RPS CPU, per 1000 packets sent in the window "
              "(counted: /proc/softirqs, /proc/interrupts): NET_RX softirqs run on the "
              "source's CPU and on the RPS CPU, function-call IPIs (CAL) the RPS CPU "
              "received; the source CPU's busy time per GB")
        hdr = ("| rate | receiver | source CPU NET_RX | RPS CPU CAL | RPS CPU NET_RX | "
               "source CPU busy s/GB | source CPU busy x |")
        print(hdr)
        print("|" + "---|" * (hdr.count("|") - 1))
        for f in rates:
            for (ff, rx) in [k for k in order if k[0] == f]:
                rs = [r for r in by[(ff, rx)] if "irqs" in r and r["wblocks"] > 0]
                if not rs:
                    continue

                def per_k(r, cpu, col):
                    return 1000.0 * r["irqs"][cpu][col] / (r["wblocks"] * r["packets"])

                def src_busy(r):
                    return r["cpu_busy"][int(r["srccpu"])] / r["gb"]
                xs = []
                for r in rs:
                    a = ref.get((r["rep"], r["fps"]))
                    if a and a["gb"] > 0 and src_busy(a) > 0:
                        xs.append(src_busy(r) / src_busy(a))
                print("| " + " | ".join([
                    rate_name(f), rx,
                    rng([per_k(r, int(r["srccpu"]), 0) for r in rs], "{:.0f}"),
                    rng([per_k(r, r["rpscpu"], 1) for r in rs], "{:.0f}"),
                    rng([per_k(r, r["rpscpu"], 0) for r in rs], "{:.0f}"),
                    rng([src_busy(r) for r in rs]),
                    "-" if rx == REF else rng(xs, "{:.2f}x")]) + " |")
    for f in sorted(multi_fps):
        print()
        print("50 cameras at once (one slot each, %g fps each) against one camera, both at "
              "%s in total:" % (f / 50, rate_name(f)))
        m = [r for r in runs if r["phase"] == "multi" and r["fps"] == f
             and r["receiver"] != "baseline"]
        for rx in sorted({r["receiver"] for r in m}):
            ratios, xs, rxs, lines = [], [], [], []
            for rep in reps:
                a = [r for r in m if r["rep"] == rep and r["receiver"] == rx and r["cams"] > 1]
                b = [r for r in m if r["rep"] == rep and r["receiver"] == rx and r["cams"] == 1]
                if a and b and a[-1].get("total_gb") and b[-1].get("total_gb"):
                    ratios.append(a[-1]["total_gb"] / b[-1]["total_gb"])
                if a and b and a[-1].get("recv_gb") and b[-1].get("recv_gb"):
                    xs.append(a[-1]["recv_gb"] / b[-1]["recv_gb"])
                if a and b and a[-1].get("rx_gb") and b[-1].get("rx_gb"):
                    rxs.append(a[-1]["rx_gb"] / b[-1]["rx_gb"])
            for cams in sorted({r["cams"] for r in m if r["receiver"] == rx}):
                rs = [r for r in m if r["receiver"] == rx and r["cams"] == cams]
                lines.append("    %2d camera%s: %d / %d / %d complete / failed / sent, total "
                             "%s s/GB, receive %s s/GB, rx %s s/GB, RPS CPU %s s/GB" % (
                                 cams, "s" if cams > 1 else " ",
                                 sum(r["complete"] for r in rs), sum(r["failed"] for r in rs),
                                 sum(r["sent"] for r in rs),
                                 rng([r.get("total_gb") for r in rs]),
                                 rng([r.get("recv_gb") for r in rs]),
                                 rng([r.get("rx_gb") for r in rs]),
                                 rng([r.get("si_gb") for r in rs])))
            print("  %s: total CPU per GB, 50 cameras / 1 camera: %s; receive: %s; rx: %s"
                  % (rx, rng(ratios, "{:.2f}x"), rng(xs, "{:.2f}x"), rng(rxs, "{:.2f}x")))
            for line in lines:
                print(line)
    # NAME against NAME-b (the other build's CLI) in the same repetition.
    pairs = sorted({r["receiver"] for r in runs if r["receiver"] + "-b" in
                    {x["receiver"] for x in runs}})
    if pairs:
        print()
        print("This build against the other (--against; NAME-b), the same receiver in the "
              "same repetition, CPU per GB this / other:")
        print("| phase | cameras | rate | receiver | rx | receive | RPS CPU |")
        print("|---|---|---|---|---|---|---|")
        keys = sorted({(r["phase"], r["cams"], r["fps"]) for r in runs})
        for ph, cams, f in keys:
            for rx in pairs:
                cols = {}
                for col in ("rx_gb", "recv_gb", "si_gb"):
                    vals = []
                    for rep in reps:
                        a = [r for r in runs if (r["phase"], r["cams"], r["fps"], r["rep"],
                                                 r["receiver"]) == (ph, cams, f, rep, rx)]
                        b = [r for r in runs if (r["phase"], r["cams"], r["fps"], r["rep"],
                                                 r["receiver"]) == (ph, cams, f, rep, rx + "-b")]
                        if a and b and a[-1].get(col) and b[-1].get(col):
                            vals.append(a[-1][col] / b[-1][col])
                    cols[col] = rng(vals, "{:.2f}x")
                if cols["rx_gb"] != "-":
                    print("| %s | %d | %s | %s | %s | %s | %s |" % (
                        ph, cams, rate_name(f), rx, cols["rx_gb"], cols["recv_gb"],
                        cols["si_gb"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
