#!/usr/bin/env bash
# cmake --install puts the module where the interpreter finds it under the
# prefix; it grabs from there, away from the build tree.
set -u
cmake=$1 build=$2 python=$3 site=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --component python --prefix "$prefix" || { echo "FAILED: install"; exit 1; }
ls "$prefix/$site"/zqgev*.so >/dev/null || { echo "FAILED: no module in $prefix/$site"; exit 1; }
cd "$prefix" && env -u PYTHONPATH PYTHONPATH="$prefix/$site" "$python" -c '
import zqgev, sys
assert zqgev.__file__.startswith(sys.argv[1]), zqgev.__file__
with zqgev.Grab(simulate=True, width=32, height=8) as g:
    f = g.read()
    assert f.complete and (f.array == zqgev.camsim_frame(f.block_id, 32, 8)).all()
print("OK: zqgev from", zqgev.__file__)
' "$prefix" || { echo "FAILED: the installed module"; exit 1; }
