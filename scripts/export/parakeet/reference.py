"""Reference outputs of the PyTorch networks: what the model folder should transcribe, token for token."""
import json
from pathlib import Path

import speech

from .model import transcribe

# A few sentences in each of three voices when no audio is given: names, numbers, punctuation.
DEFAULT_SPEECH = [
    ("en_US-ljspeech-medium", "The quick brown fox jumps over the lazy dog."),
    ("en_US-john-medium", "Would you like a cup of tea, or perhaps some coffee?"),
    ("en_GB-cori-high", "The train to Edinburgh leaves from platform nine at seven fifteen."),
    ("en_US-ljspeech-medium", "In 1969, Neil Armstrong became the first person to walk on the Moon."),
]


def synthesise_defaults(folder, cache_dir=None):
    """Renders DEFAULT_SPEECH into folder; returns [(wav path, text)]."""
    voices, rendered = {}, []
    for index, (voice, text) in enumerate(DEFAULT_SPEECH):
        if voice not in voices:
            voices[voice] = speech.load_voice(voice, cache_dir)
        path = Path(folder) / f"{index:02d}.wav"
        speech.write_wav(path, speech.synthesise(voices[voice], text))
        rendered.append((path, text))
    return rendered


def write(model, vocabulary, audio, folder):
    """Transcribes each (wav, text or None) with the PyTorch networks into folder/reference.json, and
    writes folder/frames.bin, the same audio as SpeechWorker frames. Returns the entries."""
    folder = Path(folder)
    entries, clips = [], []
    for path, text in audio:
        samples = speech.read_wav(path)
        transcript, hypothesis = transcribe(model, samples, vocabulary)
        entry = {"wav": str(path), "samples": len(samples)}
        if text is not None:
            entry["text"] = text
        entry["transcript"] = transcript
        entry.update(hypothesis.as_dict())
        entries.append(entry)
        clips.append(samples)
    (folder / "reference.json").write_text(json.dumps(entries, indent=1, ensure_ascii=False) + "\n")
    speech.write_frames(folder / "frames.bin", clips)
    return entries
