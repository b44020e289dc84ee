"""Writing the four networks as ML program packages with coremltools, and compiling them with the library.

Every input has the fixed shape the recogniser feeds (15-s windows of 240000 samples, one decoder
step, one joint step), so the programs hold no shape arithmetic.
"""
import shutil
import subprocess
from pathlib import Path

import coremltools as ct
import numpy as np
import torch
from coremltools.proto import FeatureTypes_pb2

from .frontend import HOP, MELS
from .model import WINDOW_SAMPLES

FLOAT = np.float32
INT = np.int32
TARGET = ct.target.iOS17


def interfaces(model):
    """name -> (inputs, outputs), each a list of (feature name, shape, element type)."""
    mel_frames = WINDOW_SAMPLES // HOP + 1
    hidden = model.encoder.hidden
    state = [model.decoder_layers, 1, model.decoder_hidden]
    step = [1, model.decoder_hidden, 1]
    return {
        "Preprocessor": ([("audio_signal", [1, WINDOW_SAMPLES], FLOAT), ("audio_length", [1], INT)],
                         [("mel", [1, MELS, mel_frames], FLOAT), ("mel_length", [1], INT)]),
        "Encoder": ([("mel", [1, MELS, mel_frames], FLOAT), ("mel_length", [1], INT)],
                    [("encoder", [1, hidden, model.encoder.frames], FLOAT), ("encoder_length", [1], INT)]),
        "Decoder": ([("targets", [1, 1], INT), ("target_length", [1], INT), ("h_in", state, FLOAT),
                     ("c_in", state, FLOAT)],
                    [("decoder", step, FLOAT), ("h_out", state, FLOAT), ("c_out", state, FLOAT)]),
        "JointDecision": ([("encoder_step", [1, hidden, 1], FLOAT), ("decoder_step", step, FLOAT)],
                          [("token_id", [1, 1, 1], INT), ("token_prob", [1, 1, 1], FLOAT),
                           ("duration", [1, 1, 1], INT)]),
    }


def example(name, shape, dtype):
    """Inputs to trace with; the lengths are a full window's."""
    if dtype is INT:
        value = {"audio_length": WINDOW_SAMPLES, "mel_length": WINDOW_SAMPLES // HOP, "targets": 0}.get(name, 1)
        return torch.full(shape, value, dtype=torch.int32)
    return torch.randn(shape) * 0.1


def convert(module, inputs, outputs, half):
    examples = tuple(example(*feature) for feature in inputs)
    with torch.no_grad():
        traced = torch.jit.trace(module, examples, check_trace=False)
    return ct.convert(
        traced,
        convert_to="mlprogram",
        inputs=[ct.TensorType(name=name, shape=shape, dtype=dtype) for name, shape, dtype in inputs],
        outputs=[ct.TensorType(name=name, dtype=dtype) for name, _, dtype in outputs],
        compute_precision=ct.precision.FLOAT16 if half else ct.precision.FLOAT32,
        minimum_deployment_target=TARGET,
    )


def check_description(package, inputs, outputs):
    """The package's features must be the contract's: names, shapes and element types, in order."""
    types = {FLOAT: FeatureTypes_pb2.ArrayFeatureType.FLOAT32, INT: FeatureTypes_pb2.ArrayFeatureType.INT32}
    description = package.get_spec().description
    for written, wanted in ((description.input, inputs), (description.output, outputs)):
        have = [(f.name, list(f.type.multiArrayType.shape), f.type.multiArrayType.dataType) for f in written]
        want = [(name, shape, types[dtype]) for name, shape, dtype in wanted]
        if have != want:
            raise RuntimeError(f"the package's features {have} are not the contract's {want}")


def write_package(module, name, inputs, outputs, half, folder):
    package = convert(module, inputs, outputs, half)
    check_description(package, inputs, outputs)
    path = Path(folder) / f"{name}.mlpackage"
    shutil.rmtree(path, ignore_errors=True)
    package.save(str(path))
    return path


def compile_packages(compiler, pairs):
    """Runs the library's compiler on (package, target) pairs."""
    arguments = [str(compiler)]
    for package, target in pairs:
        arguments += [str(package), str(target)]
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
