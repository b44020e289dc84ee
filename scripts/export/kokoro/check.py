"""Checks of the PyTorch module: against onnxruntime running the checkpoint, and of the library's
audio against the module on the very inputs the library fed its model."""
import json
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import torch

from .model import FRAME_SAMPLES, SAMPLE_RATE, unpadded_reference

# What the checkpoint's graph computes, by stage: outputs taken besides the waveform.
STAGES = {
    "durations": "/encoder/Cast_output_0",
    "f0": "/encoder/Reshape_output_0",
    "energy": "/encoder/Reshape_1_output_0",
    "decoder": "/decoder/decoder/Concat_4_output_0",
    "harmonic": "/decoder/decoder/generator/Concat_3_output_0",
}


def snr_db(ours, reference):
    ours, reference = np.asarray(ours, np.float64).ravel(), np.asarray(reference, np.float64).ravel()
    noise = ((ours - reference) ** 2).sum()
    return float("inf") if noise == 0 else float(10 * np.log10((reference ** 2).sum() / noise))


class OnnxReference:
    def __init__(self, path, threads):
        model = onnx.load(str(path))
        for name in STAGES.values():
            model.graph.output.append(onnx.ValueInfoProto(name=name))
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = threads
        self.session = onnxruntime.InferenceSession(model.SerializeToString(), options)
        self.names = [o.name for o in self.session.get_outputs()]

    def run(self, ids, style):
        outputs = self.session.run(None, {"input_ids": np.array([ids], np.int64), "style": style.numpy(),
                                          "speed": np.ones(1, np.float32)})
        return dict(zip(self.names, outputs))


def compare_with_onnx(model, reference, ids, style):
    """Stage by stage: durations, pitch and energy, and the audio end to end and with the
    checkpoint's own decoder features and source spectrum fed to our generator."""
    ort = reference.run(ids, style)
    audio, durations = unpadded_reference(model, ids, style)
    waveform = ort["waveform"].reshape(-1)
    ours = audio.numpy().reshape(-1)
    figures = {"tokens": len(ids), "frames": int(durations.sum()),
               "durations_equal": bool(np.array_equal(durations.numpy().reshape(-1), ort[STAGES["durations"]].reshape(-1)))}
    with torch.no_grad():
        ids_t = torch.tensor([ids], dtype=torch.int32)
        _, d, _ = model.durations(ids_t, torch.ones_like(ids_t), style)
    # Pitch and energy need the same durations to be comparable at all.
    if figures["durations_equal"]:
        f0, energy = _prosody(model, ids, style)
        figures["f0_max_abs_hz"] = float(np.abs(f0 - ort[STAGES["f0"]].reshape(-1)).max())
        figures["energy_max_abs"] = float(np.abs(energy - ort[STAGES["energy"]].reshape(-1)).max())
        generator = model.decoder.generator
        with torch.no_grad():
            frames = int(durations.sum())
            valid = torch.tensor([float(frames)])
            x = model.decoder.decode_up(torch.from_numpy(ort[STAGES["decoder"]]), style[:, :128],
                                        *_masks(frames, valid))
            forced = generator.synthesize(x, style[:, :128], torch.from_numpy(ort[STAGES["harmonic"]]), valid)
        forced = forced.numpy().reshape(-1)
        figures["forced_audio_max_abs"] = float(np.abs(forced - waveform).max())
        figures["forced_audio_snr_db"] = snr_db(forced, waveform)
        figures["audio_max_abs"] = float(np.abs(ours - waveform).max())
        figures["audio_snr_db"] = snr_db(ours, waveform)
    figures["peak"] = float(np.abs(waveform).max())
    return figures, ours


def _masks(frames, valid):
    from .layers import step_mask
    return step_mask(valid, frames), valid, step_mask(valid * 2.0, frames * 2), valid * 2.0


def _prosody(model, ids, style):
    from .layers import prefix_reverse_index, step_mask
    ids_t = torch.tensor([ids], dtype=torch.int32)
    with torch.no_grad():
        durations, d, _ = model.durations(ids_t, torch.ones_like(ids_t), style)
        frames = int(durations.sum())
        ends = torch.cumsum(durations, dim=1).reshape(-1, 1)
        steps = torch.arange(frames, dtype=torch.float32).reshape(1, frames)
        alignment = ((steps >= ends - durations.reshape(-1, 1)) & (steps < ends)).float()
        valid = torch.tensor([float(frames)])
        mask, count, mask2, count2 = _masks(frames, valid)
        en = torch.matmul(d.transpose(1, 2), alignment)
        x = model.shared(en.transpose(1, 2), prefix_reverse_index(valid, frames), mask.transpose(1, 2)).transpose(1, 2)
        f0 = model.f0(x, style[:, 128:], mask, count, mask2, count2)
        energy = model.energy(x, style[:, 128:], mask, count, mask2, count2)
    return f0.numpy().reshape(-1), energy.numpy().reshape(-1)


def library_chunk_reference(models, call):
    """Our module on one recorded model call, trimmed as the library trims a chunk: the sum of
    "pred_dur" times 600 samples, and the last 0.1 s of a 5 s output shorter than 4.5 s."""
    tokens = len(call["input_ids"])
    model = models[tokens]
    inputs = (torch.tensor(call["input_ids"], dtype=torch.int32).reshape(1, -1),
              torch.tensor(call["attention_mask"], dtype=torch.int32).reshape(1, -1),
              torch.tensor(call["ref_s"]).reshape(1, -1),
              torch.tensor(call["random_phases"]).reshape(1, -1),
              torch.tensor(call["source_noise"]).reshape(1, -1, 9))
    with torch.no_grad():
        audio, durations = model(*inputs)
    audio = audio.numpy().reshape(-1)
    length = len(audio)
    spoken = int(np.floor(float(durations.sum()) * FRAME_SAMPLES + 0.5))
    if spoken >= 1:
        length = min(length, spoken)
    if model.frames == 200 and 2400 < length < 108000:
        length -= 2400
    return audio[:length], durations.numpy().reshape(-1)


def read_recording(folder):
    folder = Path(folder)
    summary = json.loads((folder / "chunks.json").read_text())
    calls = []
    for k in range(summary["calls"]):
        call = {}
        for name in ("input_ids", "attention_mask", "ref_s", "random_phases", "source_noise"):
            call[name] = np.fromfile(folder / f"{k}.{name}.f32", dtype=np.float32)
        calls.append(call)
    chunks = [dict(c, audio=np.fromfile(folder / c["samples"], dtype=np.float32)) for c in summary["chunks"]]
    return calls, chunks


def character_error_rate(hypothesis, reference):
    import re
    def norm(s):
        return re.sub(r"\s+", " ", re.sub(r"[^a-z0-9' ]", " ", s.lower())).strip()
    h, r = norm(hypothesis), norm(reference)
    row = list(range(len(h) + 1))
    for i, rc in enumerate(r, 1):
        previous, row[0] = row[0], i
        for j, hc in enumerate(h, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (rc != hc))
    return row[len(h)] / max(1, len(r))


class Whisper:
    def __init__(self, cache_dir):
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        self.processor = WhisperProcessor.from_pretrained("openai/whisper-tiny", cache_dir=cache_dir)
        self.model = WhisperForConditionalGeneration.from_pretrained("openai/whisper-tiny", cache_dir=cache_dir).eval()

    def transcribe(self, samples, rate=SAMPLE_RATE):
        from math import gcd

        from scipy.signal import resample_poly
        audio = np.asarray(samples, np.float64)
        if rate != 16000:
            audio = resample_poly(audio, 16000 // gcd(rate, 16000), rate // gcd(rate, 16000))
        features = self.processor(audio, sampling_rate=16000, return_tensors="pt").input_features
        with torch.no_grad():
            ids = self.model.generate(features, language="en", task="transcribe")
        return self.processor.batch_decode(ids, skip_special_tokens=True)[0].strip()
