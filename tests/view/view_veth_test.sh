#!/usr/bin/env bash
# The view of a grab over a real link: camsim in a camera namespace streams
# over a veth pair (1 % loss, resend on) to `zqgev grab --iface --serve` in
# the host namespace, where headless Chromium opens the page; camsim is
# then killed mid-stream and the page must show the camera as lost.  Needs
# root (namespaces, CAP_NET_RAW); skipped (77) without.  The grab joins a
# stream that runs already: its first frame may be a block's tail, hence
# --allow-loss; the stall that follows the kill is what must fail it.
#   view_veth_test.sh ZQGEV FRAME_CHECK SCREENSHOT_DIR
set -u
zqgev=$1 check=$2 shots=$3
here=$(dirname "$0")
. "$here/../tools/netns.sh"
netns_test zqv 10.78.0

ip netns exec "$cam" "$zqgev" camsim --host-ip 10.78.0.1 --camera-ip 10.78.0.2 \
	--width 640 --height 480 --fps 30 --frames 0 --loss 0.01 --seed 5 \
	--no-progress >/dev/null 2>&1 &
camsim=$!
pids+=("$camsim")
ip netns exec "$host" /usr/bin/python3 "$here/view_browser_test.py" --zqgev "$zqgev" \
	--check "$check" --out "$shots" --name veth --kill-pid "$camsim" -- \
	grab --iface "${ns}v0" --camera-ip 10.78.0.2 --width 640 --height 480 \
	--pixel-format Mono8 --frames 0 --no-save --no-progress --stall 5 --allow-loss 5 \
	--serve 127.0.0.1:0
