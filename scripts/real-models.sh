#!/usr/bin/env bash
# Public checkpoints end to end: fetches them by name from the model hub, exports them into the
# library's model folders, runs the library's programs and managers on speech made here and prints,
# per family, what they get right against the same checkpoint run in PyTorch. Fails when a served
# model misses a goal; a checkpoint the hub does not serve is named as such and skipped.
#
# Downloads, exports and the corpus live outside the clone, so that a second run on the same machine
# downloads and exports nothing:
#   ${SONMARK_REAL_MODELS:-${XDG_CACHE_HOME:-~/.cache}/sonmark/real-models}
# An export is made again when its exporter, the Python environment or the corpus change. Needs the
# project's Python environment (scripts/python/env.sh) and the Release programs in build/ (scripts/test.sh
# builds them; missing ones are built here).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/phases.sh
PY=$(bash scripts/python/env.sh)
cache=${SONMARK_REAL_MODELS:-${XDG_CACHE_HOME:-$HOME/.cache}/sonmark/real-models}
hub="$cache/hub"
export HF_HUB_DISABLE_PROGRESS_BARS=1 TQDM_DISABLE=1
build="$root/build"
mkdir -p "$cache"

programs=(SpeechWorker sonmark-compile sonmark-vad sonmark-kokoro-say sonmark-transcribe hub-download)
missing=()
for program in "${programs[@]}"; do [ -x "$build/$program" ] || missing+=("$program"); done
if [ ${#missing[@]} -gt 0 ]; then
  phase "real models: build" bash -c "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
                                      cmake --build build --parallel $(nproc) --target ${missing[*]}"
fi

# check NAME COMMAND...: one step, timed as a phase; a failure is remembered and the next family
# goes on. The command runs without errexit, so the shell functions below return their failures.
failed=()
check() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  local took=$((SECONDS - start))
  printf '%s\t%d\n' "$name" "$took" >>"$PHASE_LOG"
  printf '== %s: %dm %02ds%s\n' "$name" $((took / 60)) $((took % 60)) "$([ $status -eq 0 ] || echo ", FAILED ($status)")"
  if [ $status -ne 0 ]; then failed+=("$name"); fi
}

# What an export depends on: its exporter's sources (given, under scripts/export), the pinned
# environment and the corpus it is checked on. The compiled bundles are in the form the hub serves,
# which the runtime reads whatever compiler wrote them.
inputs_digest() {
  {
    (cd "$root/scripts/export" && find "$@" -name '*.py' -print0 | sort -z | xargs -0 sha256sum)
    (cd "$root" && sha256sum scripts/python/requirements.txt)
    "$PY" -c 'import json, sys; print(json.load(open(sys.argv[1]))["digest"])' "$cache/corpus/manifest.json"
  } | sha256sum | cut -c1-16
}

# export_once FOLDER "SOURCES" COMMAND...: runs the exporter unless FOLDER holds a finished export
# of these inputs.
export_once() {
  local folder=$1 digest
  digest=$(inputs_digest $2) || return
  shift 2
  if [ "$(cat "$folder/.inputs" 2>/dev/null)" = "$digest" ]; then
    echo "$folder: up to date"
    return 0
  fi
  rm -rf "$folder" "$folder.reference"
  "$@" || return
  echo "$digest" >"$folder/.inputs"
}

cd scripts/export
phase "real models: speech corpus" "$PY" speech_corpus.py "$cache/corpus" --cache-dir "$hub"
corpus="$cache/corpus"

# Which of the named checkpoints the hub serves; the answer for the others is 403 or 404.
declare -A served
while read -r name answer; do served[$name]=$answer; done < <("$PY" - <<'EOF'
from huggingface_hub import HfApi
from huggingface_hub.errors import HfHubHTTPError
for name in ["nvidia/parakeet-tdt-0.6b-v2", "nvidia/parakeet-tdt-0.6b-v3", "nvidia/parakeet-tdt_ctc-110m",
             "onnx-community/Kokoro-82M-v1.0-ONNX", "hexgrad/Kokoro-82M", "nvidia/diar_streaming_sortformer_4spk-v2",
             "pyannote/wespeaker-voxceleb-resnet34-LM"]:
    try:
        HfApi().model_info(name)
        print(name, "served")
    except HfHubHTTPError as error:
        status = error.response.status_code
        print(name, f"not served ({status})" if status in (403, 404) else f"unknown ({status})")
EOF
)
echo "== served by the hub:"
for name in "${!served[@]}"; do printf '   %-45s %s\n' "$name" "${served[$name]}"; done | sort
# A hub that gives no answer is no reason to skip a family.
if [ ${#served[@]} -ne 7 ] || printf '%s\n' "${served[@]}" | grep -q '^unknown'; then
  failed+=("the hub's answers on the checkpoints")
fi

# The hub protocol for real: one served folder through the library's repository download, against
# what huggingface_hub fetched of the same folder.
hub_protocol() {
  local target status=0
  target=$(mktemp -d)
  "$build/hub-download" rhasspy/piper-voices en/en_US/ljspeech/medium "$target" &&
    compare_with_huggingface_hub "$target" || status=$?
  rm -rf "$target"
  return $status
}
compare_with_huggingface_hub() {
  "$PY" - "$1" "$hub" <<'EOF'
import hashlib, sys
from pathlib import Path
from huggingface_hub import snapshot_download
ours, cache = Path(sys.argv[1]), sys.argv[2]
folder = "en/en_US/ljspeech/medium"
theirs = Path(snapshot_download("rhasspy/piper-voices", allow_patterns=[folder + "/*"], cache_dir=cache))
def files(root):  # a snapshot also holds the files fetched of other folders
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted((root / folder).rglob("*")) if p.is_file()}
a, b = files(ours), files(theirs)
for path in sorted(set(a) | set(b)):
    print(f"   {path}: {'equal' if a.get(path) == b.get(path) else 'DIFFERS'} ({(theirs / path).stat().st_size if path in b else 0} bytes)")
if a != b:
    sys.exit("the library's download differs from huggingface_hub's")
print(f"hub protocol: rhasspy/piper-voices {folder}, {len(a)} files equal to huggingface_hub's")
EOF
}
check "real models: hub protocol" hub_protocol

# Silero VAD: the checkpoint PyPI's silero-vad ships.
vad="$cache/silero-vad"
vad_recordings=("$corpus/long-10min.wav" "$corpus/long-30min.wav" "$corpus/dialogue.wav")
check "real models: vad export" export_once "$vad" "silero_vad.py" "$PY" silero_vad.py --out "$vad" --compiler "$build/sonmark-compile" \
  --reference "$vad.reference/reference.json" "${vad_recordings[@]}"
check "real models: vad" "$PY" silero_vad_check.py --tool "$build/sonmark-vad" --model "$vad/silero-vad-coreml" \
  --reference "$vad.reference/reference.json" --manifest "$corpus/manifest.json"

# Kokoro: the ONNX checkpoint's weights (its voices are not served). The library speaks the
# export's sentences on every run.
kokoro_library() {
  "$PY" kokoro.py --out "$kokoro" --cache-dir "$hub" --library-only --speaker "$build/sonmark-kokoro-say" &&
    "$PY" kokoro_check.py --reference "$kokoro.reference/reference.json" --cache-dir "$hub"
}
if [ "${served[onnx-community/Kokoro-82M-v1.0-ONNX]:-unknown}" = served ]; then
  kokoro="$cache/kokoro"
  check "real models: kokoro export" export_once "$kokoro" "kokoro.py kokoro" "$PY" kokoro.py --out "$kokoro" --cache-dir "$hub" \
    --compiler "$build/sonmark-compile"
  check "real models: kokoro" kokoro_library

else
  echo "Kokoro: onnx-community/Kokoro-82M-v1.0-ONNX is not served"
fi

# Diarization: neither checkpoint is exported here yet; a served one is named so.
for name in nvidia/diar_streaming_sortformer_4spk-v2 pyannote/wespeaker-voxceleb-resnet34-LM; do
  if [ "${served[$name]:-unknown}" = served ]; then
    echo "Diarization: $name is served, but no exporter reads it yet"
    failed+=("diarization: $name")
  else
    echo "Diarization: $name ${served[$name]:-unknown}: no diarization error rate"
  fi
done

# Parakeet TDT: the first served of the three names; last, as it takes longest.
parakeet=""
for name in nvidia/parakeet-tdt-0.6b-v2 nvidia/parakeet-tdt-0.6b-v3 nvidia/parakeet-tdt_ctc-110m; do
  if [ "${served[$name]:-unknown}" = served ]; then parakeet=$name; break; fi
done
if [ -n "$parakeet" ]; then
  asr="$cache/${parakeet#*/}"
  check "real models: parakeet export" export_once "$asr" "parakeet_tdt.py parakeet speech.py" "$PY" parakeet_tdt.py --repo "$parakeet" --out "$asr" \
    --cache-dir "$hub" --compiler "$build/sonmark-compile" --audio "$corpus"/sentences/*.wav
  check "real models: parakeet" "$PY" asr_check.py --model "$asr" --reference "$asr.reference/reference.json" \
    --manifest "$corpus/manifest.json" --worker "$build/SpeechWorker" --transcriber "$build/sonmark-transcribe" \
    --long long-10min --streaming long-10min --timed-sentences 5 --json "$cache/parakeet-figures.json"
else
  echo "Parakeet TDT: none of the three checkpoints is served"
fi

if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "real models: every served model met its goals"
