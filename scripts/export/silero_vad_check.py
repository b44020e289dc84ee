#!/usr/bin/env python3
"""The exported voice-activity bundle run through the library, against its reference and the truth.

  silero_vad_check.py --tool build/sonmark-vad --model DIR/silero-vad-coreml --reference REF.json \
      [--manifest CORPUS/manifest.json]

Runs sonmark-vad (VadManager with its default settings) on every recording of REF.json (written by
silero_vad.py --reference) and prints, per recording, the largest difference of its per-chunk
probabilities from the PyTorch reference (goal: PROBABILITY_GOAL) and, where the corpus manifest
knows the recording's speech (the long recordings and the dialogue), how the speech segments meet it:
  - a stretch of speech (a sentence, a turn) is covered when at most EDGE_TOLERANCE of its sounding
    10 ms frames (those within SOUNDING_DB of its loudest) lie outside the segments, strictly covered
    when none do. The tolerance is the segmentation's own padding: segment edges sit on the 256 ms
    chunk grid, and the faint onset or decay of a sentence, 30 to 45 dB under its peak, may fall just
    outside. A pause inside a sentence is not sounding, so a segment split there misses nothing;
  - a segment is in silence when it meets no speech at all.
Goals: every stretch covered and no segment in silence. Exits 1 when a goal is missed.
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
from scipy.io import wavfile

PROBABILITY_GOAL = 1e-4
EDGE_TOLERANCE = 0.1
SOUNDING_DB = -45.0  # as the corpus trims its renderings
FRAME = 0.01


def truths(manifest_path):
    """Speech intervals by absolute file path: the long recordings' sentences and the dialogue's turns."""
    if not manifest_path:
        return {}
    root = Path(manifest_path).resolve().parent
    manifest = json.loads(Path(manifest_path).read_text())
    known = {(root / r["file"]).resolve(): r["speech"] for r in manifest.get("long", [])}
    if "dialogue" in manifest:
        known[(root / manifest["dialogue"]["file"]).resolve()] = [[t["start"], t["end"]]
                                                                   for t in manifest["dialogue"]["turns"]]
    return known


def left_out(samples, rate, interval, segments):
    """Seconds of the interval's sounding frames whose middle lies in no segment."""
    frame = int(FRAME * rate)
    first, last = int(interval[0] * rate), int(interval[1] * rate)
    count = (last - first) // frame
    energy = (samples[first:first + count * frame].astype(np.float64).reshape(count, frame) ** 2).mean(axis=1)
    level = 10 * np.log10(energy + 1e-20)
    sounding = level >= level.max() + SOUNDING_DB
    middles = (first + frame * np.arange(count) + frame / 2) / rate
    inside = np.zeros(count, dtype=bool)
    for a, b in segments:
        inside |= (middles >= a) & (middles < b)
    return FRAME * int((sounding & ~inside).sum())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True, help="the sonmark-vad program")
    parser.add_argument("--model", required=True, help="the silero-vad-coreml folder")
    parser.add_argument("--reference", required=True)
    parser.add_argument("--manifest", help="the speech corpus's manifest.json")
    args = parser.parse_args(argv)
    reference = json.loads(Path(args.reference).read_text())["recordings"]
    known = truths(args.manifest)
    run = subprocess.run([args.tool, args.model] + [r["path"] for r in reference], check=True,
                         capture_output=True, text=True)
    results = [json.loads(line) for line in run.stdout.splitlines()]
    failures = []
    for expected, got in zip(reference, results, strict=True):
        name = Path(expected["path"]).name
        if got["samples"] != expected["samples"] or len(got["probabilities"]) != len(expected["probabilities"]):
            failures.append(f"{name}: {got['samples']} samples read, {expected['samples']} expected")
            continue
        difference = max(abs(a - b) for a, b in zip(got["probabilities"], expected["probabilities"]))
        line = f"{name}: {len(got['probabilities'])} chunks, probabilities within {difference:.1e} of the reference"
        if difference > PROBABILITY_GOAL:
            failures.append(f"{name}: probabilities differ by {difference:.1e} (goal {PROBABILITY_GOAL:.0e})")
        speech = known.get(Path(expected["path"]).resolve())
        if speech is not None:
            segments = got["segments"]
            rate, samples = wavfile.read(expected["path"])
            missed = [left_out(samples, rate, interval, segments) for interval in speech]
            covered = sum(m <= EDGE_TOLERANCE for m in missed)
            strict = sum(m <= 1e-9 for m in missed)
            silent = sum(not any(s < b and a < e for s, e in speech) for a, b in segments)
            line += (f"; {len(segments)} segments, speech covered {covered}/{len(speech)} (strictly "
                     f"{strict}/{len(speech)}, most left out {1000 * max(missed):.0f} ms), {silent} in silence")
            if covered < len(speech):
                failures.append(f"{name}: {len(speech) - covered} stretches of speech not covered")
            if silent:
                failures.append(f"{name}: {silent} segments in silence")
        print(line)
    for failure in failures:
        print("FAILED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
