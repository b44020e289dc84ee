#!/usr/bin/env python3
"""Silero VAD v6 (16 kHz) as the library's voice-activity bundle.

  silero_vad.py --out DIR [--compiler build/sonmark-compile] [--reference FILE.json WAV...]

Checkpoint: the weights that PyPI's silero-vad ships (silero_vad_16k.safetensors), fp32, fixed shapes.
Writes DIR/silero-vad-coreml/silero-vad-unified-256ms-v6.0.0.mlmodelc: an ML program written by
coremltools and compiled by the library's compiler. Inputs "audio_input" [1, 4160] (64 context samples,
then a chunk of 4096), "hidden_state" and "cell_state" [1, 128]; outputs "vad_output" [1, 1],
"new_hidden_state" and "new_cell_state" [1, 128], all float32.

The checkpoint judges 512 samples at a time, with the 64 before them as context: the bundle runs it 8
times over the chunk (step i reads samples [512 i, 512 i + 576) of the input), carrying h and c, and
reports the highest of the 8 probabilities. The library's segmentation marks a whole 4096-sample chunk
as speech or silence and puts segment edges at chunk starts: with the highest step, a chunk with any
speech in it counts as speech, so a sentence that starts late in a chunk or ends early in one is still
inside its segment, where the mean of the steps drops those edges below the onset threshold. On the
corpus's 10-minute recording the highest step left at most 54 ms of any sentence outside the segments;
the mean left up to 0.95 s, the median and the last step about as much.

Before writing anything the module is checked step by step against the package's own TorchScript
model and its ONNX graph (onnxruntime) on a test signal and on the first minute of each given WAV:
probabilities and states within 1e-5 (see check()). With --reference, the per-chunk probabilities of
each WAV, chunked as the library's VadManager chunks a recording, go to FILE.json.
"""
import argparse
import importlib.metadata
import json
import logging
import os
import subprocess
import sys
import tempfile
from pathlib import Path

# No progress bars from the converter; tqdm reads this when it is first imported.
os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from safetensors.torch import load_file  # noqa: E402
from scipy.io import wavfile  # noqa: E402

REPOSITORY_FOLDER = "silero-vad-coreml"
BUNDLE_NAME = "silero-vad-unified-256ms-v6.0.0"
SAMPLE_RATE = 16000
CHUNK = 4096
CONTEXT = 64
STEP = 512
STEPS = CHUNK // STEP
HIDDEN = 128
TOLERANCE = 1e-5
SUMMARY = ("silero-vad 16 kHz weights, fp32, fixed shapes: audio_input [1, 4160], hidden_state and "
           "cell_state [1, 128]; 8 steps of 512 samples per chunk, the highest step probability out")


def package_file(name):
    # By the distribution's files: importing silero_vad here would find this script.
    return Path(importlib.metadata.distribution("silero-vad").locate_file(f"silero_vad/data/{name}"))


class SileroVad(torch.nn.Module):
    """The 16 kHz network: magnitude STFT as a convolution, four conv blocks, an LSTM cell and a
    one-channel decoder. `frames` are [B, 576] (context, then 512 new samples); the steps of one
    batch are independent up to the cell, which `step_probabilities` runs in order."""

    def __init__(self, weights):
        super().__init__()
        for name, tensor in weights.items():
            self.register_buffer(name.replace(".", "_"), tensor.clone())
        # Both cell biases are always added together.
        self.lstm_bias = self.lstm_cell_bias_ih + self.lstm_cell_bias_hh

    def features(self, frames):
        x = F.pad(frames.unsqueeze(1), (0, CONTEXT), mode="reflect")
        spectrum = F.conv1d(x, self.stft_conv_weight, stride=STEP // 4)
        bins = spectrum.shape[1] // 2
        real, imaginary = spectrum[:, :bins], spectrum[:, bins:]
        x = torch.sqrt(real * real + imaginary * imaginary)
        x = F.relu(F.conv1d(x, self.conv1_weight, self.conv1_bias, padding=1))
        x = F.relu(F.conv1d(x, self.conv2_weight, self.conv2_bias, stride=2, padding=1))
        x = F.relu(F.conv1d(x, self.conv3_weight, self.conv3_bias, stride=2, padding=1))
        x = F.relu(F.conv1d(x, self.conv4_weight, self.conv4_bias, padding=1))
        return x[:, :, 0]

    def cell(self, input_gates, h, c):
        # Written out: the converter has no lstm_cell. Gate order i, f, g, o.
        gates = input_gates + F.linear(h, self.lstm_cell_weight_hh)
        i, f, g, o = gates.chunk(4, dim=1)
        c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        h = torch.sigmoid(o) * torch.tanh(c)
        return h, c

    def decode(self, h):
        return torch.sigmoid(F.linear(F.relu(h), self.final_conv_weight[:, :, 0], self.final_conv_bias))

    def step_probabilities(self, frames, h, c):
        """Runs the frames [S, 576] in order from state (h, c) [1, 128]: probabilities [S], h, c."""
        input_gates = F.linear(self.features(frames), self.lstm_cell_weight_ih, self.lstm_bias)
        outputs = []
        for step in range(frames.shape[0]):
            h, c = self.cell(input_gates[step:step + 1], h, c)
            outputs.append(h)
        return self.decode(torch.cat(outputs))[:, 0], h, c


class UnifiedVad(torch.nn.Module):
    """One 4096-sample chunk with its 64 samples of context."""

    def __init__(self, network):
        super().__init__()
        self.network = network

    def forward(self, audio_input, hidden_state, cell_state):
        frames = torch.cat([audio_input[:, STEP * i:STEP * i + STEP + CONTEXT] for i in range(STEPS)])
        probabilities, h, c = self.network.step_probabilities(frames, hidden_state, cell_state)
        return probabilities.max().reshape(1, 1), h + 0, c + 0


def load_network():
    return SileroVad(load_file(str(package_file("silero_vad_16k.safetensors")))).eval()


def chunk_inputs(samples):
    """The model inputs for each chunk of a recording, as VadManager.processAudioSamples makes them:
    chunks of 4096 from sample 0, the last one extended with its last sample, each after the previous
    chunk's last 64 samples (zeros before the first)."""
    context = np.zeros(CONTEXT, dtype=np.float32)
    for start in range(0, len(samples), CHUNK):
        chunk = samples[start:start + CHUNK]
        if len(chunk) < CHUNK:
            chunk = np.concatenate([chunk, np.full(CHUNK - len(chunk), chunk[-1], dtype=np.float32)])
        yield np.concatenate([context, chunk])
        context = chunk[-CONTEXT:]


@torch.no_grad()
def chunk_probabilities(model, samples):
    h = torch.zeros(1, HIDDEN)
    c = torch.zeros(1, HIDDEN)
    probabilities = []
    for audio in chunk_inputs(samples):
        p, h, c = model(torch.from_numpy(audio)[None], h, c)
        probabilities.append(float(p))
    return probabilities


def read_wav(path):
    rate, data = wavfile.read(path)
    if rate != SAMPLE_RATE or data.ndim != 1:
        raise SystemExit(f"{path}: 16 kHz mono expected, got {rate} Hz with shape {data.shape}")
    if data.dtype == np.int16:
        return (data / 32768.0).astype(np.float32)
    return data.astype(np.float32)


def test_signal(seconds=6, seed=83):
    """Silence, noise, tones and chirps with sharp edges: every part of the network sees work."""
    rng = np.random.default_rng(seed)
    t = np.arange(seconds * SAMPLE_RATE) / SAMPLE_RATE
    signal = 0.3 * np.sin(2 * np.pi * (150 + 400 * t) * t) * (np.sin(2 * np.pi * 0.7 * t) > 0)
    signal += 0.05 * rng.standard_normal(t.size) * (t > 2)
    signal[: SAMPLE_RATE // 2] = 0
    return signal.astype(np.float32)


class PackageModels:
    """The package's TorchScript model and its 16 kHz ONNX graph, one 576-sample step at a time."""

    def __init__(self):
        import onnxruntime

        self.jit = torch.jit.load(str(package_file("silero_vad.jit")), map_location="cpu").eval()
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        self.onnx = onnxruntime.InferenceSession(str(package_file("silero_vad_16k_op15.onnx")), options,
                                                 providers=["CPUExecutionProvider"])

    @torch.no_grad()
    def jit_step(self, frame, state):
        p, state = self.jit._model(torch.from_numpy(frame)[None], torch.from_numpy(state))
        return float(p), state.numpy()

    def onnx_step(self, frame, state):
        p, state = self.onnx.run(None, {"input": frame[None], "state": state,
                                        "sr": np.array(SAMPLE_RATE, dtype=np.int64)})
        return float(p[0, 0]), state


def state_difference(ours, theirs):
    """Differences of states relative to their size where it passes 1: the cell state grows to tens
    during long speech and keeps the rounding of every step, so its float32 noise grows with it."""
    return float((np.abs(ours - theirs) / np.maximum(1.0, np.abs(theirs))).max())


@torch.no_grad()
def check(network, recordings):
    """Largest differences of the module from the package's models, per 512-sample step and per
    4096-sample chunk: probabilities absolute, states as state_difference. Against the TorchScript
    model, which computes as the module does, each must be within TOLERANCE. onnxruntime's kernels
    round otherwise: against the ONNX graph the module must be within TOLERANCE of the TorchScript
    model's own difference from it."""
    reference = PackageModels()
    model = UnifiedVad(network)
    worst = dict.fromkeys(["step vs jit", "state vs jit", "chunk vs jit", "chunk state vs jit", "step vs onnx",
                           "jit step vs onnx", "state vs onnx", "jit state vs onnx"], 0.0)

    def note(key, value):
        worst[key] = max(worst[key], value)

    for samples in recordings:
        ours_h = torch.zeros(1, HIDDEN)
        ours_c = torch.zeros(1, HIDDEN)
        jit_state = np.zeros((2, 1, HIDDEN), dtype=np.float32)
        onnx_state = jit_state.copy()
        for audio in chunk_inputs(samples):
            frames = np.stack([audio[STEP * i:STEP * i + STEP + CONTEXT] for i in range(STEPS)])
            steps, h, c = network.step_probabilities(torch.from_numpy(frames), ours_h, ours_c)
            jit_probabilities = []
            for i in range(STEPS):
                p, jit_state = reference.jit_step(frames[i], jit_state)
                q, onnx_state = reference.onnx_step(frames[i], onnx_state)
                jit_probabilities.append(p)
                note("step vs jit", abs(p - float(steps[i])))
                note("step vs onnx", abs(q - float(steps[i])))
                note("jit step vs onnx", abs(q - p))
            ours_state = torch.stack([h, c]).numpy()
            note("state vs jit", state_difference(ours_state, jit_state))
            note("state vs onnx", state_difference(ours_state, onnx_state))
            note("jit state vs onnx", state_difference(jit_state, onnx_state))
            p, h2, c2 = model(torch.from_numpy(audio)[None], ours_h, ours_c)
            note("chunk vs jit", abs(float(p) - max(jit_probabilities)))
            note("chunk state vs jit", state_difference(torch.stack([h2, c2]).numpy(), jit_state))
            ours_h, ours_c = h, c
    print("check against the package's models: " + ", ".join(f"{k} {v:.1e}" for k, v in worst.items()))
    failed = [k for k in ("step vs jit", "state vs jit", "chunk vs jit", "chunk state vs jit") if worst[k] > TOLERANCE]
    failed += [k for k in ("step vs onnx", "state vs onnx") if worst[k] > worst["jit " + k] + TOLERANCE]
    if failed:
        raise SystemExit(f"the module differs from the package's model: {', '.join(failed)}")


def convert(network, package):
    # Linux has no prediction library: coremltools says so at import.
    logging.getLogger("coremltools").setLevel(logging.ERROR)
    import coremltools as ct

    model = UnifiedVad(network).eval()
    examples = (torch.rand(1, CONTEXT + CHUNK) - 0.5, torch.zeros(1, HIDDEN), torch.zeros(1, HIDDEN))
    with torch.no_grad():
        traced = torch.jit.trace(model, examples)
    inputs = [ct.TensorType(name="audio_input", shape=(1, CONTEXT + CHUNK), dtype=np.float32),
              ct.TensorType(name="hidden_state", shape=(1, HIDDEN), dtype=np.float32),
              ct.TensorType(name="cell_state", shape=(1, HIDDEN), dtype=np.float32)]
    outputs = [ct.TensorType(name=name, dtype=np.float32)
               for name in ("vad_output", "new_hidden_state", "new_cell_state")]
    converted = ct.convert(traced, convert_to="mlprogram", inputs=inputs, outputs=outputs,
                           compute_precision=ct.precision.FLOAT32, minimum_deployment_target=ct.target.iOS15)
    converted.short_description = SUMMARY
    converted.save(str(package))


def export(network, out, compiler):
    target = Path(out) / REPOSITORY_FOLDER / f"{BUNDLE_NAME}.mlmodelc"
    with tempfile.TemporaryDirectory() as work:
        package = Path(work) / f"{BUNDLE_NAME}.mlpackage"
        convert(network, package)
        subprocess.run([str(compiler), str(package), str(target)], check=True, stdout=subprocess.DEVNULL)
    return target


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", help="folder that receives silero-vad-coreml/")
    parser.add_argument("--compiler", default=str(Path(__file__).resolve().parents[2] / "build" / "sonmark-compile"),
                        help="the library's package compiler (default: build/sonmark-compile)")
    parser.add_argument("--reference", help="JSON file for the per-chunk probabilities of the WAVs")
    parser.add_argument("wavs", nargs="*", help="16 kHz mono WAV files")
    args = parser.parse_args(argv)
    if not args.out and not args.reference:
        parser.error("nothing to do: give --out, --reference or both")
    # oneDNN's convolutions sum in another order for a batch of frames than for one frame, which
    # moves the features by 1e-5 and the cell state, which keeps every step's rounding, by more;
    # the plain kernels give a batch and its frames one by one the same values.
    torch.backends.mkldnn.enabled = False
    torch.set_num_threads(1)
    print(SUMMARY)
    network = load_network()
    recordings = {str(Path(path).resolve()): read_wav(path) for path in args.wavs}
    check(network, [test_signal()] + [samples[: 60 * SAMPLE_RATE] for samples in recordings.values()])
    if args.out:
        if not Path(args.compiler).is_file():
            raise SystemExit(f"{args.compiler}: no such compiler; build sonmark-compile or give --compiler")
        print(export(network, args.out, args.compiler))
    if args.reference:
        model = UnifiedVad(network).eval()
        reference = {"model": BUNDLE_NAME, "chunk": CHUNK, "sampleRate": SAMPLE_RATE, "aggregate": "max of 8 steps",
                     "recordings": [{"path": path, "samples": len(samples),
                                     "probabilities": chunk_probabilities(model, samples)}
                                    for path, samples in recordings.items()]}
        Path(args.reference).parent.mkdir(parents=True, exist_ok=True)
        Path(args.reference).write_text(json.dumps(reference) + "\n")
        print(args.reference)


if __name__ == "__main__":
    main(sys.argv[1:])
