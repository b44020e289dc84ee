#!/usr/bin/env python3
"""The figures of a Kokoro export (kokoro.py --speaker) against their goals, and whisper-tiny's ear.

  kokoro_check.py --reference FOLDER.reference/reference.json [--cache-dir DIR]

Audio: every chunk the library's Kokoro manager spoke must lie within AUDIO_SNR_DB of our PyTorch
module run on the very inputs of that model call (signal-to-noise ratio of the library's samples
against the module's). Intelligibility: openai/whisper-tiny transcribes the library's audio (done
by kokoro.py) and the piper voice's rendering of the same texts (done here); the goal is a
character error rate of at most INTELLIGIBILITY_GOAL times piper's. That goal is applied only to
a trained voice: the export's voice is made up (no voice pack is served), so its figure is printed
and not held to the goal. Exits 1 when a goal is missed.
"""
import argparse
import json
import os
import sys
from pathlib import Path

os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

import speech  # noqa: E402
from kokoro.check import Whisper, character_error_rate  # noqa: E402

# The generator amplifies rounding: our module against itself at 1 and 8 threads is at about
# 33 dB, and the library against the module ranged from 8 to 31 dB a chunk over runs that differ
# only in the source noise drawn. Audio that is wrong (unscaled, misaligned, another text) stays
# at 3 dB or under.
AUDIO_SNR_DB = 6.0
INTELLIGIBILITY_GOAL = 1.2
PIPER_VOICE = "en_US-ljspeech-medium"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reference", required=True, type=Path)
    parser.add_argument("--cache-dir")
    args = parser.parse_args(argv)
    torch.set_num_threads(4)
    report = json.loads(args.reference.read_text())
    failures = []
    if not report.get("library"):
        raise SystemExit(f"{args.reference}: no audio of the library (run kokoro.py with --speaker)")

    worst = min(c["snr_db"] for entry in report["library"] for c in entry["chunks"])
    chunks = sum(len(entry["chunks"]) for entry in report["library"])
    print(f"Kokoro audio: {chunks} chunks of {len(report['library'])} texts, library against the PyTorch module on "
          f"the same inputs: SNR at least {worst:.1f} dB (tolerance {AUDIO_SNR_DB:.0f} dB)")
    if worst < AUDIO_SNR_DB:
        failures.append(f"Kokoro audio: SNR {worst:.1f} dB under the tolerance of {AUDIO_SNR_DB:.0f} dB")
    onnx = [e for e in report.get("onnx", []) if "forced_audio_snr_db" in e]
    if onnx:
        # End to end the two differ by the random source noise each draws.
        print(f"Kokoro PyTorch module against onnxruntime on the checkpoint: durations equal in "
              f"{sum(e['durations_equal'] for e in report['onnx'])}/{len(report['onnx'])}, generator on the "
              f"checkpoint's own features at SNR {min(e['forced_audio_snr_db'] for e in onnx):.0f} dB or more")

    whisper = Whisper(args.cache_dir)
    voice = speech.load_voice(PIPER_VOICE, args.cache_dir)
    texts = [entry["text"] for entry in report["library"]]
    piper = [character_error_rate(whisper.transcribe(speech.synthesise(voice, text), 16000), text) for text in texts]
    library = [entry["whisper_cer"] for entry in report["library"]]
    ratio = np.mean(library) / max(np.mean(piper), 1e-3)
    trained = not report.get("voice", "").startswith("made up")
    print(f"whisper-tiny CER: library {100 * np.mean(library):.1f} %, piper {PIPER_VOICE} {100 * np.mean(piper):.1f} % "
          f"on the same {len(texts)} texts; ratio {ratio:.2f} (goal {INTELLIGIBILITY_GOAL})"
          + ("" if trained else ": not held to the goal, the voice is made up (no Kokoro voice is served)"))
    if trained and ratio > INTELLIGIBILITY_GOAL:
        failures.append(f"Kokoro intelligibility: {ratio:.2f} times piper's error (goal {INTELLIGIBILITY_GOAL})")
    for failure in failures:
        print("FAILED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
