#!/usr/bin/env bash
# Short libFuzzer pass over the readers of outside input: SentencePiece models, audio files,
# tokenizer folders, ARPA files, custom vocabularies and lexicons, SSML, bundle descriptions and
# the manifests and metadata of the Cohere, Granite, Nemotron, Qwen3, LS-EEND, Kokoro and
# PocketTTS folders, and the readers of compiled CoreML bundles (model.mil, weight files, the
# Model protobuf, coremldata.bin), and the lowering of ML programs, from model.mil text and from
# a package's files. The targets link the library, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer. Seeds live in Tests/Fuzz/corpus. Each target runs FUZZ_SECONDS, or
# that many times the count after its seeds' folder where it names one: a lowering compiles a
# TorchScript module per input, thousands of times slower than a reader's run.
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
targets=(
  SubwordModel:subwordmodel AudioFile:audiofile PretrainedTokenizer:pretrainedtokenizer
  ARPALanguageModel:arpa CustomVocabulary:customvocabulary TtsCustomLexicon:ttscustomlexicon
  SSMLProcessor:ssml ModelDescription:modeldescription CohereManifest:coheremanifest
  GraniteManifest:granitemanifest NemotronConfig:nemotronconfig Qwen3Vocabulary:qwen3vocabulary
  LSEENDMetadata:lseendmetadata KokoroAssets:kokoroassets PocketTtsManifest:pocketttsmanifest
  MILText:miltext Protobuf:protobuf CompiledModelHeader:compiledmodelheader WeightFile:weightfile
  MLProgramLowering:mlprogramlowering:4 PackageLowering:packagelowering:4
)
for target in "${targets[@]}"; do
  IFS=: read -r name seeds times <<<"$target"
  target_seconds=$((seconds * ${times:-1}))
  # New inputs go to a scratch corpus; the committed seeds are only read. The readers' own
  # output (warnings on standard error) goes to /dev/null; libFuzzer's and the sanitizers' stay.
  mkdir -p "$work/$seeds" "$work/artifacts-$seeds"
  echo "fuzzing $name for ${target_seconds}s"
  status=0
  TMPDIR="$work" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/Fuzz$name" -max_total_time="$target_seconds" -max_len=8192 -timeout=30 -rss_limit_mb=4096 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/artifacts-$seeds/" \
    "$work/$seeds" "Tests/Fuzz/corpus/$seeds" >"$work/log-$seeds" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts-$seeds")" ]; then
    # The whole report, with the sanitizer's stack, and the input kept past the scratch folder.
    grep -v '^#[0-9]*[[:space:]]*\(NEW\|REDUCE\|pulse\|INITED\)' "$work/log-$seeds" >&2 || true
    echo "fuzz: $name failed (status $status); failing inputs in $build/artifacts" >&2
    mkdir -p "$build/artifacts"
    cp "$work/artifacts-$seeds"/* "$build/artifacts/" 2>/dev/null || true
    exit 1
  fi
  tail -n 12 "$work/log-$seeds"
done
