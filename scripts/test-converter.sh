#!/usr/bin/env bash
# The converter form of the model families' tests: makes the tools' Python environment, builds in
# Release with SONMARK_PYTHON pointing at it, and runs the tests labelled `converter`, whose
# fixtures coremltools writes and the library compiles. Converted packages are kept in
# build/converter-fixtures by the digest of the fixture's TorchScript file; a fixture whose file
# differs from run to run (many do) is converted again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
jobs=$(nproc)
# The environment is made by python3's venv, which Debian ships on its own.
if ! python3 -c 'import ensurepip' 2>/dev/null; then
  phase "python3-venv" bash -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-venv >/dev/null"
fi
phase "python env" bash scripts/python/env.sh >/dev/null
python=$(bash scripts/python/env.sh)
phase "converter build" bash -c "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONMARK_PYTHON='$python' >/dev/null &&
                                 cmake --build build --parallel $jobs"
phase "converter tests" ctest --test-dir build --parallel "$jobs" --output-on-failure -L converter
phase_summary
