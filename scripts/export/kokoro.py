#!/usr/bin/env python3
"""Exports the Kokoro 82M ONNX checkpoint of the model hub into the library's Kokoro model folder.

  kokoro.py --out FOLDER [--repo onnx-community/Kokoro-82M-v1.0-ONNX] [--speaker build/sonmark-kokoro-say] [--library-only]

The checkpoint (onnx/model.onnx and tokenizer.json) is fetched by name through huggingface_hub into
its cache (HF_HOME, or --cache-dir), so a second run downloads nothing. Its weights are loaded into
our own PyTorch module (kokoro/model.py), checked against onnxruntime running the same file, and
written as two fixed-shape ML programs by coremltools, compiled by the library's compiler
(build/sonmark-compile): kokoro_21_5s.mlmodelc (124 tokens, 200 duration frames = 120000 samples)
and kokoro_21_15s.mlmodelc (248 tokens, 600 frames = 360000 samples). FOLDER also receives
vocab_index.json (the checkpoint's tokenizer), us_lexicon_cache.json (espeak-ng's American
English for the words of the reference sentences and of /usr/share/dict/words when present) and
voices/af_heart.json.

No voice pack is served (hexgrad/Kokoro-82M, which has them, is not served here either), so
af_heart.json is a made-up style vector: 256 normal values of scale 0.2 from torch's generator
with seed 0. It is no trained voice: whether whisper understands the audio says nothing about
Kokoro, and the intelligibility goal against the piper voices cannot be measured without a
served voice. The grapheme-to-phoneme models of the family are not part of any served
checkpoint either: words outside the lexicon cannot be spoken.

FOLDER.reference (or --reference) receives reference.json (the figures) and the PyTorch reference
audio of each sentence (reference-<k>.wav). With --speaker, each sentence is also spoken by the
library's Kokoro manager from FOLDER (library-<k>.wav), its model calls recorded, and our module
run on those very inputs (the library's source noise included) to compare the audio; whisper-tiny
transcribes both (informational). --library-only speaks and compares again in the folder of an
earlier export, keeping its other figures.
Run it with the project's environment: $(bash scripts/python/env.sh) scripts/export/kokoro.py ...
"""
import argparse
import json
import logging
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

os.environ.setdefault("TQDM_DISABLE", "1")
logging.getLogger("coremltools").setLevel(logging.ERROR)

import numpy as np  # noqa: E402
import torch  # noqa: E402

from kokoro import assets, check, coreml  # noqa: E402
from kokoro.check import Whisper, character_error_rate  # noqa: E402
from kokoro.model import SAMPLE_RATE, Kokoro  # noqa: E402
from kokoro.weights import OnnxWeights  # noqa: E402

warnings.filterwarnings("ignore", category=torch.jit.TracerWarning)
ROOT = Path(__file__).resolve().parents[2]
SUMMARY = ("{repo}: fp32 weights and fp32 compute; fixed shapes: kokoro_21_5s 124 tokens -> 120000 samples, "
           "kokoro_21_15s 248 tokens -> 360000 samples, durations and alignment inside the graph; "
           "ML programs for iOS16")
SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "She sells sea shells by the sea shore.",
    "Open the window and let the cool evening air fill the quiet little room, "
    "then sit down and read the letter that came this morning.",
]


def arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, type=Path, help="the model folder to write")
    parser.add_argument("--repo", default="onnx-community/Kokoro-82M-v1.0-ONNX")
    parser.add_argument("--revision", help="a branch, tag or commit of the repository (default: main)")
    parser.add_argument("--cache-dir", help="the hub client's cache (default: its own, under HF_HOME)")
    parser.add_argument("--compiler", type=Path, default=ROOT / "build" / "sonmark-compile")
    parser.add_argument("--speaker", type=Path, help="sonmark-kokoro-say, to compare the library's audio")
    parser.add_argument("--reference", type=Path, help="folder of the reference outputs (default: FOLDER.reference)")
    parser.add_argument("--library-only", action="store_true",
                        help="FOLDER holds an earlier export: only speak through --speaker again and compare")
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1),
                        help="PyTorch threads (a larger team on a shared machine runs slower)")
    return parser.parse_args(argv)


def fetch(repo, revision, cache_dir):
    from huggingface_hub import hf_hub_download
    if repo != "onnx-community/Kokoro-82M-v1.0-ONNX":
        raise SystemExit(f"{repo}: only the ONNX form of Kokoro (onnx/model.onnx with tokenizer.json) is read; "
                         "hexgrad/Kokoro-82M is not served here, so its format is not supported")
    return {name: Path(hf_hub_download(repo, name, revision=revision, cache_dir=cache_dir))
            for name in ("onnx/model.onnx", "tokenizer.json")}


def write_wav(path, samples):
    import wave
    pcm = (np.clip(np.asarray(samples, np.float64), -1.0, 1.0) * 32767.0).round().astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        out.writeframes(pcm.tobytes())


def read_wav(path):
    import wave
    with wave.open(str(path), "rb") as source:
        data = source.readframes(source.getnframes())
        width = source.getsampwidth()
    if width == 2:
        return np.frombuffer(data, "<i2").astype(np.float32) / 32768.0
    return np.frombuffer(data, "<f4").astype(np.float32)


def size(path):
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


def export(weights, out, compiler):
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".packages-", dir=out.parent) as packages:
        for name in coreml.VARIANTS:
            started = time.time()
            package, _ = coreml.write_package(weights, name, packages)
            package_bytes = size(package)
            coreml.compile_package(compiler, package, out / f"{name}.mlmodelc")
            shutil.rmtree(package)
            print(f"  {name}: {time.time() - started:.0f} s, package {package_bytes / 1e6:.1f} MB, "
                  f"compiled {size(out / f'{name}.mlmodelc') / 1e6:.1f} MB")


def phoneme_ids(text, vocab):
    ipa = subprocess.run(["espeak-ng", "-q", "--ipa", "-v", "en-us"], input=text, capture_output=True, text=True,
                         check=True).stdout
    symbols = " ".join(ipa.split())
    return [0] + [vocab[c] for c in assets.to_kokoro_text(symbols, vocab)] + [0]


def export_with_reference(args, files, weights, out, reference_dir, started):
    """Writes the folder and the PyTorch reference against onnxruntime; returns the report."""
    export(weights, out, args.compiler)
    missed = [name for name in weights.unused() if "Reciprocal" not in name]
    if missed:
        raise SystemExit(f"weights of the checkpoint left unused: {missed}")
    vocabulary = assets.vocabulary(files["tokenizer.json"])
    (out / "vocab_index.json").write_text(json.dumps(vocabulary, ensure_ascii=False))
    word_list = "/usr/share/dict/words" if os.path.exists("/usr/share/dict/words") else None
    lexicon = assets.lexicon_file(SENTENCES, set(vocabulary["vocab"]), word_list)
    (out / "us_lexicon_cache.json").write_text(json.dumps(lexicon, ensure_ascii=False))
    (out / "voices").mkdir(exist_ok=True)
    voice = assets.made_up_voice()
    (out / "voices" / "af_heart.json").write_text(json.dumps(voice))
    export_seconds = time.time() - started
    print(f"  lexicon {len(lexicon['lower'])} words; export {export_seconds:.0f} s")

    style = torch.tensor([voice])
    report = {"repo": args.repo, "summary": SUMMARY.format(repo=args.repo), "export_seconds": export_seconds,
              "voice": "made up: 256 normal values of scale 0.2, torch generator seed 0 (no voice is served)",
              "onnx": [], "library": []}
    five = Kokoro(weights, coreml.VARIANTS["kokoro_21_5s"][1]).eval()
    onnx_reference = check.OnnxReference(files["onnx/model.onnx"], args.threads)
    vocab = vocabulary["vocab"]
    whisper = Whisper(args.cache_dir)
    for k, text in enumerate(SENTENCES):
        ids = phoneme_ids(text, vocab)
        figures, audio = check.compare_with_onnx(five, onnx_reference, ids, style)
        write_wav(reference_dir / f"reference-{k}.wav", audio / max(1e-9, np.abs(audio).max()))
        figures["text"] = text
        figures["whisper"] = whisper.transcribe(audio / max(1e-9, np.abs(audio).max()))
        figures["whisper_cer"] = character_error_rate(figures["whisper"], text)
        report["onnx"].append(figures)
        print(f"  onnx [{k}]: " + ", ".join(f"{key} {value:.3g}" if isinstance(value, float) else f"{key} {value}"
                                          for key, value in figures.items() if key != "text"))

    return report


def main(argv):
    args = arguments(argv)
    started = time.time()
    torch.set_num_threads(args.threads)
    print(SUMMARY.format(repo=args.repo))
    files = fetch(args.repo, args.revision, args.cache_dir)
    weights = OnnxWeights(files["onnx/model.onnx"])
    out = args.out.resolve()
    reference_dir = (args.reference or out.with_name(out.name + ".reference")).resolve()
    reference_dir.mkdir(parents=True, exist_ok=True)

    if args.library_only:
        # The folder of an earlier export: only the library's audio is made and compared again.
        report = json.loads((reference_dir / "reference.json").read_text())
        report["library"] = []
    else:
        report = export_with_reference(args, files, weights, out, reference_dir, started)
    whisper = Whisper(args.cache_dir)

    if args.speaker:
        models = {tokens: Kokoro(weights, frames).eval() for tokens, frames in coreml.VARIANTS.values()}
        for k, text in enumerate(SENTENCES):
            record = reference_dir / f"library-{k}.calls"
            shutil.rmtree(record, ignore_errors=True)
            wav = reference_dir / f"library-{k}.wav"
            subprocess.run([str(args.speaker), str(out), str(wav), text, "--record", str(record)], check=True,
                           stdout=subprocess.DEVNULL)
            calls, chunks = check.read_recording(record)
            library_audio = read_wav(wav)
            entry = {"text": text, "chunks": []}
            for chunk, call in zip(chunks, calls):
                ours, _ = check.library_chunk_reference(models, call)
                ours = ours / max(1e-9, np.abs(ours).max()) if len(chunks) == 1 else ours
                theirs = chunk["audio"]
                n = min(len(ours), len(theirs))
                entry["chunks"].append({"variant": chunk["variant"], "samples": len(theirs), "reference_samples": len(ours),
                                        "max_abs": float(np.abs(ours[:n] - theirs[:n]).max()),
                                        "snr_db": check.snr_db(theirs[:n], ours[:n])})
            entry["whisper"] = whisper.transcribe(library_audio)
            entry["whisper_cer"] = character_error_rate(entry["whisper"], text)
            shutil.rmtree(record, ignore_errors=True)
            report["library"].append(entry)
            print(f"  library [{k}]: {entry['chunks']}, whisper {entry['whisper']!r} (CER {entry['whisper_cer']:.2f})")

    usage = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    report["peak_memory_mb"] = {"exporter": usage[0] / 1024, "largest_child": usage[1] / 1024}
    report["bundle_mb"] = {name: size(out / f"{name}.mlmodelc") / 1e6 for name in coreml.VARIANTS}
    report["total_seconds"] = time.time() - started
    (reference_dir / "reference.json").write_text(json.dumps(report, indent=2, ensure_ascii=False))
    print(f"  peak memory {usage[0] / 1024:.0f} MB (exporter), {usage[1] / 1024:.0f} MB (largest child); "
          f"total {report['total_seconds']:.0f} s; figures in {reference_dir / 'reference.json'}")


if __name__ == "__main__":
    main(sys.argv[1:])
