#!/usr/bin/env bash
# Builds everything in Release (assertions kept) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
jobs=$(nproc)
phase "install" bash scripts/install-deps.sh
phase "release build" bash -c "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
                               cmake --build build --parallel $jobs"
phase "release tests" ctest --test-dir build --parallel "$jobs" --output-on-failure
phase_summary
