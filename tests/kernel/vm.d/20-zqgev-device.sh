# The device interface through nodes of major 120: commands, read errors,
# start and stop, and what closing a node stops, with their log lines.
run zqgev-vmcheck device
