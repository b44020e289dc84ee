#!/usr/bin/env python3
"""An exported Parakeet TDT folder run through the library, against its reference and the text.

  asr_check.py --model DIR --reference DIR.reference/reference.json --manifest CORPUS/manifest.json \
      [--worker build/SpeechWorker] [--transcriber build/sonmark-transcribe] \
      [--long long-10min] [--streaming long-10min] [--timed-sentences 10] [--sentences N] [--json OUT]

On the corpus's sentences (the audio of REF.json, written by parakeet_tdt.py --audio):
  - SpeechWorker (the frames of DIR.reference/frames.bin on its standard input): its transcripts
    equal to the reference's, and the word error rate against the sentences' text;
  - AsrManager (sonmark-transcribe): the share of sentences whose tokens equal the PyTorch
    reference's token for token (goal: TOKEN_GOAL) and the word error rate.
On each long recording named by --long: AsrManager's batch transcript and, for those also named by
--streaming, the sliding-window manager's, each scored against the recording's sentences in order,
and streaming against batch. The real-time factor (audio seconds per second of compute) at the
default thread count and at one thread, on the first --timed-sentences sentences.
Word error rates compare words after NORMALISATION: lower case, digit groups joined, punctuation
dropped; a number said in words against its digits counts as an error. Exits 1 when a goal is missed.
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

TOKEN_GOAL = 0.98


def words(text):
    """NORMALISATION: lower case; 1,250 -> 1250; hyphens and slashes split words; every other mark
    but the apostrophe and a decimal point dropped."""
    text = text.lower().replace("\u2019", "'")
    text = re.sub(r"(?<=\d),(?=\d{3})", "", text)
    text = re.sub(r"[-/]", " ", text)
    text = re.sub(r"(?<!\d)\.|\.(?!\d)", " ", text)
    text = re.sub(r"[^a-z0-9'. ]", " ", text)
    return text.split()


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (x != y))
    return row[len(b)]


def word_error_rate(hypotheses, references):
    """Corpus WER: the edits of all pairs over the words of all references."""
    edits = sum(edit_distance(words(r), words(h)) for h, r in zip(hypotheses, references, strict=True))
    return edits / max(1, sum(len(words(r)) for r in references))


def long_error_rate(hypothesis, reference):
    """WER of one long transcript, by a banded alignment: a full matrix of 10^4 x 10^4 words is slow
    in Python, and the two sequences never drift far apart."""
    a, b = words(reference), words(hypothesis)
    band = max(200, abs(len(a) - len(b)) + 200)
    infinity = len(a) + len(b)
    previous = {j: j for j in range(min(len(b), band) + 1)}
    for i in range(1, len(a) + 1):
        low, high = max(0, i - band), min(len(b), i + band)
        current = {}
        for j in range(low, high + 1):
            if j == 0:
                current[j] = i
                continue
            current[j] = min(previous.get(j, infinity) + 1, current.get(j - 1, infinity) + 1,
                             previous.get(j - 1, infinity) + (a[i - 1] != b[j - 1]))
        previous = current
    return previous.get(len(b), infinity) / max(1, len(a))


def start_speech_worker(worker, model, frames, count):
    """The worker on the first `count` frames of the file, started at once; its load, which takes
    minutes for a large encoder, then overlaps the transcriber's. Returns a function that waits for
    its replies and gives the texts, in order."""
    data = Path(frames).read_bytes()
    at = 0
    for _ in range(count):
        (length,) = struct.unpack_from("<I", data, at)
        at += 4 + length
    output = tempfile.TemporaryFile()
    process = subprocess.Popen([worker, model], stdin=subprocess.PIPE, stdout=output)

    def feed():  # the worker reads only once it has loaded
        process.stdin.write(data[:at])
        process.stdin.close()
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()

    def replies():
        feeder.join()
        if process.wait() != 0:
            raise SystemExit(f"SpeechWorker failed ({process.returncode})")
        output.seek(0)
        lines = [json.loads(line.split(" ", 1)[1]) for line in output.read().decode().splitlines()]
        if not lines or lines[0].get("type") != "ready":
            raise SystemExit(f"SpeechWorker did not get ready: {lines[:1]}")
        if any(r.get("type") != "result" for r in lines[1:]):
            raise SystemExit(f"SpeechWorker failed: {[r for r in lines[1:] if r.get('type') != 'result'][:1]}")
        return [r.get("text", "") for r in lines[1:]]
    return replies


def frame_count(frames):
    count, data = 0, Path(frames).read_bytes()
    at = 0
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        at += 4 + length
        count += 1
    return count


def transcribe(transcriber, model, jobs):
    """[(mode, path)] through one sonmark-transcribe process, which loads the models once: a first
    load of the encoder, its forms timed, takes minutes. Returns the results in order."""
    command, mode = [transcriber, model], None
    for job_mode, path in jobs:
        if job_mode != mode:
            command.append("--" + job_mode)
            mode = job_mode
        command.append(str(path))
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"sonmark-transcribe failed ({run.returncode}): {run.stderr.strip()}")
    return [json.loads(line) for line in run.stdout.splitlines()]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", required=True)
    parser.add_argument("--reference", required=True, type=Path)
    parser.add_argument("--manifest", required=True, type=Path)
    parser.add_argument("--worker", default="build/SpeechWorker")
    parser.add_argument("--transcriber", default="build/sonmark-transcribe")
    parser.add_argument("--long", nargs="*", default=[], help="long recordings (manifest names) for the batch path")
    parser.add_argument("--streaming", nargs="*", default=[], help="long recordings run through the sliding window")
    parser.add_argument("--sentences", type=int, help="only the first N sentences of the reference")
    parser.add_argument("--timed-sentences", type=int, default=10,
                        help="sentences also transcribed at one thread, for the real-time factor")
    parser.add_argument("--json", type=Path, help="write the figures here")
    args = parser.parse_args(argv)

    reference = json.loads(args.reference.read_text())
    manifest = json.loads(args.manifest.read_text())
    corpus = args.manifest.resolve().parent
    texts = {str((corpus / s["file"]).resolve()): s["text"] for s in manifest["sentences"]}
    truth = [texts[str(Path(e["wav"]).resolve())] for e in reference]
    figures, failures = {"sentences": len(reference)}, []

    frames = args.reference.parent / "frames.bin"
    if frame_count(frames) != len(reference):
        raise SystemExit(f"{frames}: {frame_count(frames)} frames for {len(reference)} reference sentences")
    if args.sentences is not None:
        reference, truth = reference[: args.sentences], truth[: args.sentences]
        figures["sentences"] = len(reference)
    worker = start_speech_worker(args.worker, args.model, frames, len(reference))

    # The sentences and long recordings first, while the worker runs beside; the timed sentences
    # last, on a machine the worker has left.
    recordings = {r["name"]: r for r in manifest["long"]}
    timed = [e["wav"] for e in reference[: args.timed_sentences]]
    jobs = ([("batch", e["wav"]) for e in reference]
            + [("batch", corpus / recordings[name]["file"]) for name in args.long]
            + [("streaming", corpus / recordings[name]["file"]) for name in args.streaming]
            + [("one-thread", path) for path in timed] + [("batch", path) for path in timed])
    outputs = iter(transcribe(args.transcriber, args.model, jobs))
    results = [next(outputs) for _ in reference]
    batches = {name: next(outputs) for name in args.long}
    streams = {name: next(outputs) for name in args.streaming}
    single = [next(outputs) for _ in timed]
    timed_default = [next(outputs) for _ in timed]

    worker_texts = worker()
    equal = sum(w == e["transcript"] for w, e in zip(worker_texts, reference, strict=True))
    figures["worker"] = {"equal_to_reference": equal / len(reference), "wer": word_error_rate(worker_texts, truth)}
    print(f"SpeechWorker, {len(reference)} sentences: transcript equal to the PyTorch reference "
          f"{equal}/{len(reference)} ({100 * equal / len(reference):.1f} %), WER {100 * figures['worker']['wer']:.2f} %")
    if equal / len(reference) < TOKEN_GOAL:
        failures.append(f"SpeechWorker: {equal}/{len(reference)} transcripts equal to the reference (goal {TOKEN_GOAL:.0%})")

    same = sum(r["tokens"] == e["token_ids"] for r, e in zip(results, reference, strict=True))
    manager_texts = [r["text"] for r in results]
    differing = [(Path(e["wav"]).name, e["transcript"], r["text"]) for r, e in zip(results, reference)
                 if r["tokens"] != e["token_ids"]]
    figures["manager"] = {"tokens_equal": same / len(reference), "wer": word_error_rate(manager_texts, truth),
                          "reference_wer": word_error_rate([e["transcript"] for e in reference], truth),
                          "differing": differing}
    print(f"AsrManager, {len(reference)} sentences: tokens equal to the PyTorch reference {same}/{len(reference)} "
          f"({100 * same / len(reference):.1f} %, goal {TOKEN_GOAL:.0%}), WER {100 * figures['manager']['wer']:.2f} % "
          f"(PyTorch reference {100 * figures['manager']['reference_wer']:.2f} %)")
    for name, expected, got in differing:
        print(f"  {name}: reference {expected!r}, library {got!r}")
    if same / len(reference) < TOKEN_GOAL:
        failures.append(f"AsrManager: {same}/{len(reference)} sentences equal to the reference token for token "
                        f"(goal {TOKEN_GOAL:.0%})")

    if timed:
        audio = sum(r["samples"] for r in single) / 16000
        default = audio / sum(r["seconds"] for r in timed_default)
        one = audio / sum(r["seconds"] for r in single)
        figures["rtf"] = {"audio_seconds": audio, "default": default, "one_thread": one, "cores": os.cpu_count()}
        print(f"real-time factor (audio seconds per second of compute) on the first {len(timed)} sentences "
              f"({audio:.0f} s, one window each): {default:.1f}x at the default thread count ({os.cpu_count()} cores), "
              f"{one:.1f}x at one thread")

    figures["long"] = {}
    for name in args.long:
        recording = recordings[name]
        text = " ".join(s["text"] for s in recording["sentences"])
        batch = batches[name]
        entry = {"duration": recording["duration"], "batch_wer": long_error_rate(batch["text"], text),
                 "batch_rtf": recording["duration"] / batch["seconds"]}
        line = (f"{name} ({recording['duration'] / 60:.0f} min, {len(recording['sentences'])} sentences): "
                f"batch WER {100 * entry['batch_wer']:.2f} % ({entry['batch_rtf']:.1f}x real time)")
        if name in streams:
            stream = streams[name]
            entry["streaming_wer"] = long_error_rate(stream["text"], text)
            entry["streaming_vs_batch"] = long_error_rate(stream["text"], batch["text"])
            entry["streaming_rtf"] = recording["duration"] / stream["seconds"]
            line += (f", sliding window WER {100 * entry['streaming_wer']:.2f} % ({entry['streaming_rtf']:.1f}x real "
                     f"time), sliding window against batch {100 * entry['streaming_vs_batch']:.2f} %")
        figures["long"][name] = entry
        print(line, flush=True)

    if args.json:
        args.json.write_text(json.dumps(figures, indent=1, ensure_ascii=False) + "\n")
    for failure in failures:
        print("FAILED " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
