# GVSP blocks from a camera in a second network namespace over veth, read
# back through the device; a lost packet asked for and resent.
run zqgev-vmcheck stream
