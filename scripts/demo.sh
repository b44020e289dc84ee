#!/usr/bin/env bash
# Builds the project and shows it working. Until the speech worker lands, that means building
# the library and running its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"
ctest --test-dir build --parallel "$(nproc)"
