#!/usr/bin/env bash
# The library against ONNX Runtime on two encoders exported from one computation, beside 0, 7
# and 15 busy processes (Benchmarks/OnnxRuntimeComparison/compare.py says how). Prints figures;
# exits non-zero only when a side crashes or the two sides' outputs differ.
#   bash Benchmarks/onnxruntime-compare.sh [--quick] [--build DIR] [compare.py options...]
# --quick: two rounds, at one thread, the defaults and 15 threads, idle and beside 15 busy
# processes (CI's figures), a fifth of the full matrix's predictions. The full matrix took 35
# minutes on a 15-core machine whose load average other work held at 40 to 150 throughout; most
# of it is the one-thread transformer beside 15 busy processes. --quick took 11 minutes there at
# a load average of 55 to 80.
# ONNX Runtime comes from the project's Python environment (scripts/python/env.sh); the library
# never links it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
options=()
while [ $# -gt 0 ]; do
  case $1 in
    --quick) options+=(--rounds 2 --threads 1,default,15 --loads 0,15) ;;
    --build) build=$2; shift ;;
    *) options+=("$1") ;;
  esac
  shift
done
driver="$build/OnnxRuntimeComparisonDriver"
if [ ! -x "$driver" ]; then cmake --build "$build" --target OnnxRuntimeComparisonDriver >/dev/null; fi
python=$(bash scripts/python/env.sh)
exec "$python" Benchmarks/OnnxRuntimeComparison/compare.py --driver "$driver" "${options[@]}"
