# camsim streams 100 blocks with 2 % data-packet loss from a camera network
# namespace over veth; the module reassembles them with resend requests and
# they are read through a node of slot 7, each checked byte for byte.
mknod /dev/zqgev7 c 120 7 2>/dev/null
run zqgev-vmstream /dev/zqgev7 7 100 0.02
