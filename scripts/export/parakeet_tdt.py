#!/usr/bin/env python3
"""Exports a Parakeet TDT checkpoint of the model hub into the library's Parakeet model folder.

  parakeet_tdt.py --out FOLDER [--repo nvidia/parakeet-tdt-0.6b-v3] [--audio WAV ...]

The checkpoint (Transformers form: config.json, model.safetensors, tokenizer.json) is fetched by
name through huggingface_hub into its cache (HF_HOME, or --cache-dir), so a second run downloads
nothing. FOLDER receives Preprocessor, Encoder, Decoder and JointDecision as ML programs written
by coremltools and compiled by the library's compiler (build/sonmark-compile), and
parakeet_vocab.json. FOLDER.reference (or --reference) receives reference.json, the transcripts,
token ids, frames, durations and probabilities of the PyTorch networks on the audio given with
--audio (16-bit WAV files) or on a few sentences rendered with piper voices, and frames.bin, the
same audio as frames for `SpeechWorker FOLDER < frames.bin`.
Run it with the project's environment: $(bash scripts/python/env.sh) scripts/export/parakeet_tdt.py ...
"""
import argparse
import json
import logging
import os
import resource
import shutil
import sys
import tempfile
import time
import warnings
from pathlib import Path

# coremltools' progress bars and its notes on this platform (no predictions on Linux) say nothing here.
os.environ.setdefault("TQDM_DISABLE", "1")
logging.getLogger("coremltools").setLevel(logging.ERROR)

import torch  # noqa: E402

from parakeet import checkpoint as checkpoints  # noqa: E402
from parakeet import coreml, reference  # noqa: E402
from parakeet.model import WINDOW_SAMPLES, ParakeetTdt  # noqa: E402

# The traces fix the window's shapes on purpose; coremltools' cast-fusion pass overflows numpy scalars
# when it compares the ranges of element types.
warnings.filterwarnings("ignore", category=torch.jit.TracerWarning)
warnings.filterwarnings("ignore", "overflow encountered in cast", RuntimeWarning)

ROOT = Path(__file__).resolve().parents[2]
# Half-precision weights where the weights are: the folder halves (1.3 GB against 2.5 GB) and is the
# form the Neural Engine runs. The front end stays fp32: its power spectrum overflows half precision.
HALF = {"Preprocessor": False, "Encoder": True, "Decoder": True, "JointDecision": True}
SUMMARY = ("{repo}: Preprocessor in fp32, Encoder, Decoder and JointDecision in fp16 (weights and compute "
           "precision; this runtime computes them in fp32); fixed shapes: one 15-s window of "
           f"{WINDOW_SAMPLES} samples, one decoder step, one joint step; ML programs for iOS17")


def arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, type=Path, help="the model folder to write")
    parser.add_argument("--repo", default="nvidia/parakeet-tdt-0.6b-v3")
    parser.add_argument("--revision", help="a branch, tag or commit of the repository (default: main)")
    parser.add_argument("--cache-dir", help="the hub client's cache (default: its own, under HF_HOME)")
    parser.add_argument("--compiler", type=Path, default=ROOT / "build" / "sonmark-compile")
    parser.add_argument("--reference", type=Path, help="folder of the reference outputs (default: FOLDER.reference)")
    parser.add_argument("--audio", nargs="*", default=[], type=Path,
                        help="16-bit WAV files of 1 to 15 s to transcribe")
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1),
                        help="PyTorch threads (a larger team on a shared machine runs slower)")
    return parser.parse_args(argv)


def export(model, vocabulary, out, compiler):
    out.mkdir(parents=True, exist_ok=True)
    interfaces = coreml.interfaces(model)
    with tempfile.TemporaryDirectory(prefix=".packages-", dir=out.parent) as packages:
        for name, module in model.modules().items():
            started = time.time()
            inputs, outputs = interfaces[name]
            package = coreml.write_package(module, name, inputs, outputs, HALF[name], packages)
            coreml.compile_packages(compiler, [(package, out / f"{name}.mlmodelc")])
            shutil.rmtree(package)
            print(f"  {name}: {time.time() - started:.0f} s, {size(out / f'{name}.mlmodelc') / 1e6:.1f} MB")
    vocabulary_file = out / "parakeet_vocab.json"
    vocabulary_file.write_text(json.dumps({str(i): piece for i, piece in vocabulary.items()}, ensure_ascii=False))


def size(path):
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


def main(argv):
    args = arguments(argv)
    if not args.compiler.is_file():
        sys.exit(f"parakeet_tdt: no compiler at {args.compiler} (build the project, or give --compiler)")
    for path in args.audio:
        if not path.is_file():
            sys.exit(f"parakeet_tdt: no audio file {path}")
    torch.set_num_threads(args.threads)
    started = time.time()
    print(SUMMARY.format(repo=args.repo), flush=True)

    checkpoint = checkpoints.fetch(args.repo, args.cache_dir, args.revision)
    model = ParakeetTdt(checkpoint)
    vocabulary = checkpoint.vocabulary()
    export(model, vocabulary, args.out.resolve(), args.compiler)

    folder = args.reference or args.out.with_name(args.out.name + ".reference")
    folder.mkdir(parents=True, exist_ok=True)
    audio = [(path, None) for path in args.audio] or reference.synthesise_defaults(folder, args.cache_dir)
    for entry in reference.write(model, vocabulary, audio, folder):
        print(f"  {Path(entry['wav']).name}: {entry['transcript']}")

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"Wrote {args.out} ({size(args.out) / 1e9:.2f} GB) and {folder} in {time.time() - started:.0f} s, "
          f"at most {peak:.0f} MB resident", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
