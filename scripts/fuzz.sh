#!/usr/bin/env bash
# Short libFuzzer pass over the SentencePiece reader, the audio-file reader and the tokenizer-folder
# reader, built with
# clang under AddressSanitizer and UndefinedBehaviorSanitizer. Seeds live in Tests/Fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-5}
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSONMARK_FUZZ=ON -DSONMARK_BUILD_TESTS=OFF -DSONMARK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzz-targets --parallel "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in SubwordModel:subwordmodel AudioFile:audiofile PretrainedTokenizer:pretrainedtokenizer; do
  name=${target%%:*}
  seeds=${target##*:}
  # New inputs go to a scratch corpus; the committed seeds are only read.
  mkdir -p "$work/$seeds" "$work/artifacts-$seeds"
  echo "fuzzing $name for ${seconds}s"
  TMPDIR="$work" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/Fuzz$name" -max_total_time="$seconds" -max_len=8192 -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts-$seeds/" \
    "$work/$seeds" "Tests/Fuzz/corpus/$seeds" 2>&1 | tail -n 12
  if [ -n "$(ls -A "$work/artifacts-$seeds")" ]; then
    echo "fuzz: $name found a failing input" >&2
    mkdir -p "$build/artifacts"
    cp "$work/artifacts-$seeds"/* "$build/artifacts/"
    exit 1
  fi
done
