# Blocks lent through the node: the pool mapped read-only and read byte for
# byte, bad requests refused, a closed file's loans given back, and a stop
# while a block is lent and mapped.
run zqgev-vmcheck lending
