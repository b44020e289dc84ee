"""Writes a Kokoro variant as an ML program (coremltools) and compiles it with the library's compiler."""
import subprocess
from pathlib import Path

import numpy as np
import torch

from .model import FRAME_SAMPLES, HARMONICS, Kokoro

# The library's two variants: name, input tokens, duration frames (5 s and 15 s of audio).
VARIANTS = {"kokoro_21_5s": (124, 200), "kokoro_21_15s": (248, 600)}
STYLE = 256


def example_inputs(tokens, frames, valid=None):
    valid = tokens // 2 if valid is None else valid
    ids = torch.zeros(1, tokens, dtype=torch.int32)
    ids[0, 1:valid - 1] = torch.arange(1, valid - 1, dtype=torch.int32) % 170 + 4
    mask = torch.zeros(1, tokens, dtype=torch.int32)
    mask[0, :valid] = 1
    generator = torch.Generator().manual_seed(0)
    style = torch.randn(1, STYLE, generator=generator) * 0.2
    noise = (torch.rand(1, frames * FRAME_SAMPLES, HARMONICS, generator=generator) * 2 - 1).half()
    return ids, mask, style, torch.zeros(1, HARMONICS), noise


def write_package(weights, name, folder):
    """Traces the fixed-shape model of one variant and writes <folder>/<name>.mlpackage."""
    import coremltools as ct

    tokens, frames = VARIANTS[name]
    model = Kokoro(weights, frames).eval()
    examples = example_inputs(tokens, frames)
    with torch.no_grad():
        traced = torch.jit.trace(model, examples, check_trace=False)
    samples = frames * FRAME_SAMPLES
    mlmodel = ct.convert(
        traced,
        convert_to="mlprogram",
        inputs=[ct.TensorType(name="input_ids", shape=(1, tokens), dtype=np.int32),
                ct.TensorType(name="attention_mask", shape=(1, tokens), dtype=np.int32),
                ct.TensorType(name="ref_s", shape=(1, STYLE), dtype=np.float32),
                ct.TensorType(name="random_phases", shape=(1, HARMONICS), dtype=np.float32),
                ct.TensorType(name="source_noise", shape=(1, samples, HARMONICS), dtype=np.float16)],
        outputs=[ct.TensorType(name="audio", dtype=np.float32), ct.TensorType(name="pred_dur", dtype=np.float32)],
        compute_precision=ct.precision.FLOAT32,
        minimum_deployment_target=ct.target.iOS16)
    mlmodel.short_description = (f"Kokoro 82M v1.0 on {tokens} tokens and {frames} duration frames "
                                 f"({samples} samples at 24 kHz)")
    package = Path(folder) / f"{name}.mlpackage"
    mlmodel.save(str(package))
    return package, model


def compile_package(compiler, package, target):
    result = subprocess.run([str(compiler), str(package), str(target)], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{compiler} failed on {package}: {result.stderr.strip()}")
