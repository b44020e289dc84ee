#!/usr/bin/env python3
"""Test speech for the exporters: piper voices fetched by name from the model hub, rendered at 16 kHz.

  speech.py --out DIR [--voice en_US-ljspeech-medium] TEXT...

writes DIR/NN.wav (16-bit mono, 16 kHz) per text, DIR/texts.json and DIR/frames.bin, the frames
SpeechWorker reads on its standard input (4-byte little-endian byte count, then float32 samples).
"""
import argparse
import json
import struct
import sys
import wave
from math import gcd
from pathlib import Path

import numpy as np
from huggingface_hub import hf_hub_download
from scipy.signal import resample_poly

VOICE_REPOSITORY = "rhasspy/piper-voices"
SAMPLE_RATE = 16000


def voice_path(name):
    """en_US-ljspeech-medium -> en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx"""
    locale, speaker, quality = name.split("-")
    return f"{locale.split('_')[0]}/{locale}/{speaker}/{quality}/{name}.onnx"


def load_voice(name, cache_dir=None):
    from piper import PiperVoice

    path = voice_path(name)
    model = hf_hub_download(VOICE_REPOSITORY, path, cache_dir=cache_dir)
    config = hf_hub_download(VOICE_REPOSITORY, path + ".json", cache_dir=cache_dir)
    return PiperVoice.load(model, config_path=config)


def resample(samples, rate):
    if rate == SAMPLE_RATE:
        return samples.astype(np.float32)
    common = gcd(rate, SAMPLE_RATE)
    return resample_poly(samples.astype(np.float64), SAMPLE_RATE // common, rate // common).astype(np.float32)


def synthesise(voice, text, silence=0.3):
    """One text as 16 kHz float samples between `silence` seconds of silence, as a recording has them
    (piper's audio stops with the last phoneme). No generator noise: a text always renders the same."""
    from piper import SynthesisConfig

    config = SynthesisConfig(noise_scale=0.0, noise_w_scale=0.0)
    chunks = list(voice.synthesize(text, syn_config=config))
    samples = resample(np.concatenate([chunk.audio_float_array for chunk in chunks]), chunks[0].sample_rate)
    pad = np.zeros(int(round(silence * SAMPLE_RATE)), dtype=np.float32)
    return np.concatenate([pad, samples, pad])


def write_wav(path, samples):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        out.writeframes(pcm.tobytes())


def read_wav(path):
    """A 16-bit PCM or 32-bit float WAV as float samples at 16 kHz, channels averaged."""
    from scipy.io import wavfile

    rate, data = wavfile.read(path)
    if data.dtype == np.int16:
        data = data / 32768.0
    elif data.dtype != np.float32:
        raise ValueError(f"{path}: only 16-bit PCM and 32-bit float WAV files are read")
    samples = data.reshape(len(data), -1).mean(axis=1, dtype=np.float64)
    return resample(samples, rate)


def write_frames(path, clips):
    with open(path, "wb") as out:
        for samples in clips:
            data = np.asarray(samples, dtype="<f4").tobytes()
            out.write(struct.pack("<I", len(data)))
            out.write(data)


def render(texts, out, voice_name, cache_dir=None):
    """Renders the texts into out (WAVs, texts.json, frames.bin); returns the WAV paths."""
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    voice = load_voice(voice_name, cache_dir)
    paths, clips = [], []
    for index, text in enumerate(texts):
        samples = synthesise(voice, text)
        path = out / f"{index:02d}.wav"
        write_wav(path, samples)
        paths.append(path)
        clips.append(read_wav(path))
    (out / "texts.json").write_text(json.dumps(
        [{"wav": p.name, "voice": voice_name, "text": t} for p, t in zip(paths, texts)], indent=1) + "\n")
    write_frames(out / "frames.bin", clips)
    return paths


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--voice", default="en_US-ljspeech-medium")
    parser.add_argument("--cache-dir", help="model-hub cache (default: huggingface_hub's, HF_HOME)")
    parser.add_argument("texts", nargs="+")
    args = parser.parse_args(argv)
    for path in render(args.texts, args.out, args.voice, args.cache_dir):
        print(path)


if __name__ == "__main__":
    main(sys.argv[1:])
