#!/usr/bin/env bash
# Builds the project, writes a small fixture Parakeet model set, and sends SpeechWorker a few
# spoken frames, printing its replies.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)" --target SpeechWorker sonmark-fixtures sonmark-speak
models=$(mktemp -d)
trap 'rm -rf "$models"' EXIT
build/sonmark-fixtures "$models" tarn-parakeet-pro-coreml >/dev/null
echo "SpeechWorker $models/tarn-parakeet-pro-coreml"
build/sonmark-speak "hello world" "speech on linux" "" | build/SpeechWorker "$models/tarn-parakeet-pro-coreml"
