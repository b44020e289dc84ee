#!/usr/bin/env python3
"""Test speech made here: sentences, a two-voice dialogue and long recordings with known times.

  speech_corpus.py OUT [--cache-dir DIR] [--seed 83] [--threads 4]

Renders the 100 sentences below with three piper voices fetched by name from the model hub
(rhasspy/piper-voices; espeak-ng stands in for a voice that piper cannot load), resamples them to
16 kHz mono float32 WAV, and composes:
  sentences/sNNN.wav        each sentence alone, SENTENCE_PAD seconds of silence on both sides
  dialogue.wav, .rttm       two voices taking turns, some turns overlapping, at known times
  long-10min.wav, long-30min.wav   sentences in a seeded order with seeded silences between them
and OUT/manifest.json: every file with its bytes and SHA-256, each sentence's text, voice and
speech interval, the dialogue's turns (speaker, start, end) and, per long recording, which sentence
is where and its speech intervals. Times are seconds from the start of the file.

A sentence's speech interval is its rendering trimmed to the frames within TRIM_DB of its loudest
one (plus TRIM_MARGIN), so the truth brackets what is audible. The compositions carry a faint seeded
noise floor (NOISE_DBFS) so that their silences are not digital zeros. Everything is seeded: the
piper sessions' noise (onnxruntime's seed, one session per voice, rendering in a fixed order), the
order of the sentences and the silences. A second run into the same folder, with the same script,
seed and package versions, finds the manifest and its files intact and redoes nothing.
"""
import argparse
import hashlib
import importlib.metadata
import json
import shutil
import subprocess
import sys
import tempfile
from math import gcd
from pathlib import Path

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

SAMPLE_RATE = 16000
VOICE_REPOSITORY = "rhasspy/piper-voices"
VOICES = ["en_US-ljspeech-medium", "en_US-john-medium", "en_GB-cori-high"]
# espeak-ng voices standing in for each piper voice.
ESPEAK_VOICES = {"en_US-ljspeech-medium": "en-us+f3", "en_US-john-medium": "en-us+m3", "en_GB-cori-high": "en-gb+f2"}
# A male and a female voice, for a dialogue a diarizer can tell apart.
DIALOGUE_VOICES = {"A": "en_US-john-medium", "B": "en_GB-cori-high"}
LEVEL = 0.5            # peak of every rendering: two overlapping turns cannot clip
SENTENCE_PAD = 0.3
TRIM_DB = -45.0
TRIM_MARGIN = 0.03
NOISE_DBFS = -70.0
LONG_RECORDINGS = {"long-10min": 600.0, "long-30min": 1800.0}
PACKAGES = ["piper-tts", "onnxruntime", "numpy", "scipy", "huggingface_hub"]

SENTENCES = [
    "Yes.",
    "Good morning, Anna.",
    "Please close the door behind you.",
    "The quick brown fox jumps over the lazy dog.",
    "It is seven forty-five in the morning.",
    "My phone number is 555-0134.",
    "The train leaves at 6:15 from platform 9.",
    "On July 4th, 1976, the country turned two hundred years old.",
    "Dr. Alvarez paid $1,250.75 for twelve tickets.",
    "Why did you stop?",
    "Wait, what did she say?",
    "No, absolutely not!",
    "Siobhan and Niamh drove from Galway to Dublin on Sunday.",
    "The package weighs 3.5 kilograms and costs 42 euros.",
    "Nearly 87 percent of the voters turned out in 2019.",
    "Mr. and Mrs. Nguyen live at 221 Baker Street.",
    "Thank you very much.",
    "The meeting was moved from Tuesday, March 3rd, to Thursday, March 5th.",
    "Olufemi scored 31 points in the final game of the season.",
    "Could you spell your last name for me, please?",
    "The recipe calls for two cups of flour, one egg and a pinch of salt.",
    "In 1492, Columbus sailed across the Atlantic Ocean.",
    "She whispered, \"I'll be back before midnight.\"",
    "Turn left at the second traffic light, then keep going for 300 meters.",
    "The temperature dropped to minus 12 degrees overnight.",
    "Hello?",
    "Professor Kowalski teaches physics at the University of Warsaw.",
    "We sold 1,024 copies in the first week, which surprised everyone.",
    "Her flight, number 718, lands at a quarter past nine.",
    "The river is about 6,650 kilometers long.",
    "Don't forget to water the plants while I'm away.",
    "Is it Friday already?",
    "Zbigniew fixed the old radio with a screwdriver and some patience.",
    "The museum opens at ten and closes at half past five.",
    "A dozen eggs cost $3.49 at the corner shop.",
    "The first rule is simple: never leave the stove unattended.",
    "Kenji, Priya and Mateo arrived early; the others came later.",
    "He was born on the 29th of February, 1988.",
    "Great!",
    "The library has more than two million books and maps.",
    "Please send the report to Ms. Okafor by noon tomorrow.",
    "Our team finished third out of 64.",
    "The bridge was painted red (a bright shade, almost orange) in 1937.",
    "Every morning, Fatima runs five kilometers before breakfast.",
    "What time does the last bus leave?",
    "The invoice, dated October 14th, 2022, is still unpaid.",
    "Sorry, I didn't catch that.",
    "The mountain rises 8,849 meters above sea level.",
    "Lars and Ingrid spent the winter in a cabin near Tromso.",
    "The score was 2 to 1 after extra time.",
    "Water boils at 100 degrees Celsius at sea level.",
    "I think, therefore I am.",
    "The new model runs twice as fast and uses half the memory.",
    "Call me at 9 tonight, or text me after 11.",
    "The children built a sandcastle, then watched the tide wash it away.",
    "Captain Reyes ordered the crew to lower the sails.",
    "Maybe.",
    "The exam has 40 questions and lasts two and a half hours.",
    "In the autumn of 2003, the old factory finally closed its doors.",
    "Aisha's grandmother still writes letters by hand.",
    "The shop on Elm Street sells bread, cheese, olives and wine.",
    "How many languages do you speak?",
    "The speed limit here is 50 kilometers per hour.",
    "Giovanni cooked dinner for eight people without a recipe.",
    "Quiet, please; the recording starts in ten seconds.",
    "The population grew from 4.2 million to 5.1 million in a decade.",
    "She finished the marathon in three hours and twelve minutes.",
    "On New Year's Eve, the fireworks lit up the whole harbor.",
    "Take two tablets every six hours, with water.",
    "The committee will vote on the proposal next Wednesday.",
    "Absolutely, I would love to come.",
    "The password must have at least 12 characters, including a number.",
    "Henrik Larsen won the chess tournament in Oslo last spring.",
    "Of the 250 applicants, only 17 were invited to an interview.",
    "The wind was so strong that the umbrella turned inside out.",
    "Room 404 is at the end of the corridor, on your right.",
    "Do you take milk or sugar?",
    "The concert on Saturday, June 21st, starts at 8 p.m.",
    "Chen Wei translated the novel from Chinese into English.",
    "Keep calm and carry on.",
    "The satellite orbits the Earth every 90 minutes.",
    "Our grandparents moved to Canada in 1965 with two suitcases and very little money.",
    "The doctor said that Samuel should rest for at least a week.",
    "Left, right, left, right: the soldiers marched across the square.",
    "The book has 352 pages, but the last chapter is the best.",
    "Nobody expected the storm to arrive so soon.",
    "Elena, can you hear me?",
    "The bakery sold out of croissants by 7:30 a.m.",
    "About one in five adults speaks a second language at home.",
    "The violinist tuned her instrument, took a breath and began to play.",
    "My address is 17 Oak Avenue, apartment 3B.",
    "That was the best cup of coffee I've had all year!",
    "The project will cost roughly 3 million dollars over five years.",
    "Rashid and Tomas met at a conference in Lisbon in 2017.",
    "Unfortunately, the museum is closed on Mondays.",
    "Twenty-one, twenty-two, twenty-three: keep counting until you reach fifty.",
    "The lighthouse keeper climbed 217 steps to the lamp every evening.",
    "When the power went out, we lit candles and played cards until the lights came back on.",
    "See you tomorrow.",
    "After three long years of work, the team finally launched the first version of the app on "
    "the 1st of September, and thousands of people downloaded it within an hour.",
]

DIALOGUE = [
    ("A", "Hi, thanks for coming in today. Did you find the office without any trouble?"),
    ("B", "Yes, it was easy. I took the number 12 bus and walked from the station."),
    ("A", "Great. So, tell me a little about your last job."),
    ("B", "I worked at a small design studio in Leeds for about four years."),
    ("A", "Right."),
    ("B", "Mostly websites, but also some print work for local shops and restaurants."),
    ("A", "And why do you want to leave?"),
    ("B", "Honestly, I'd like to work on bigger projects with a larger team."),
    ("A", "That makes sense. We have about forty designers here, across three floors."),
    ("B", "Forty? That's a lot more than I'm used to."),
    ("A", "It can feel busy at first, but everyone is friendly."),
    ("B", "Good to hear."),
    ("A", "Do you have any questions for me?"),
    ("B", "When would you like the new person to start?"),
    ("A", "Ideally on the first of next month, if that works for you."),
    ("B", "That should be fine. Thank you so much for your time."),
]
# Seconds from the end of the turns so far to the start of the next: negative values overlap the
# turn still going. "Right." falls wholly inside the turn before it.
DIALOGUE_GAPS = [0.6, 0.4, 0.8, -1.4, 0.3, 0.5, 0.9, -0.7, 0.4, -0.5, 0.7, 1.1, -0.4, 0.6, -0.9]


def inputs_digest(seed, threads, script):
    versions = {name: importlib.metadata.version(name) for name in PACKAGES}
    text = json.dumps({"seed": seed, "threads": threads, "script": hashlib.sha256(script.read_bytes()).hexdigest(),
                       "versions": versions}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest(), versions


def file_record(root, path):
    data = (root / path).read_bytes()
    return {"path": str(path), "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def up_to_date(out, digest):
    manifest = out / "manifest.json"
    if not manifest.is_file():
        return False
    try:
        recorded = json.loads(manifest.read_text())
    except ValueError:
        return False
    if recorded.get("digest") != digest:
        return False
    return all((out / f["path"]).is_file() and file_record(out, f["path"]) == f for f in recorded["files"])


def resample(samples, rate):
    """Polyphase resampling to 16 kHz by the exact ratio (22050 Hz: up 320, down 441)."""
    if rate == SAMPLE_RATE:
        return samples.astype(np.float64)
    common = gcd(rate, SAMPLE_RATE)
    return resample_poly(samples.astype(np.float64), SAMPLE_RATE // common, rate // common)


class PiperRenderer:
    def __init__(self, name, cache_dir, seed, threads):
        import onnxruntime
        from huggingface_hub import hf_hub_download
        from piper import PiperVoice
        from piper.config import PiperConfig

        locale, speaker, quality = name.split("-")
        path = f"{locale.split('_')[0]}/{locale}/{speaker}/{quality}/{name}.onnx"
        model = hf_hub_download(VOICE_REPOSITORY, path, cache_dir=cache_dir)
        config = hf_hub_download(VOICE_REPOSITORY, path + ".json", cache_dir=cache_dir)
        # A session's random generator is seeded when it is made: its noise depends on this seed
        # and on the order of the texts it renders.
        onnxruntime.set_seed(seed)
        # Made here rather than by PiperVoice.load, which gives the session every core.
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        session = onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])
        self.voice = PiperVoice(session=session, config=PiperConfig.from_dict(json.loads(Path(config).read_text())))
        self.engine = f"piper {VOICE_REPOSITORY}/{path}"

    def render(self, text):
        chunks = list(self.voice.synthesize(text))
        return resample(np.concatenate([c.audio_float_array for c in chunks]), chunks[0].sample_rate)


class EspeakRenderer:
    def __init__(self, name):
        self.voice = ESPEAK_VOICES[name]
        self.engine = f"espeak-ng {self.voice}"

    def render(self, text):
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "out.wav"
            subprocess.run(["espeak-ng", "-v", self.voice, "-w", str(path), text], check=True)
            rate, data = wavfile.read(path)
        return resample(data / 32768.0, rate)


def renderers(cache_dir, seed, threads):
    made = {}
    for index, name in enumerate(VOICES):
        try:
            made[name] = PiperRenderer(name, cache_dir, seed * 10 + index, threads)
        except Exception as error:  # noqa: BLE001 - any failure of piper or the hub falls back
            print(f"piper cannot render {name} ({error}); espeak-ng stands in", file=sys.stderr)
            made[name] = EspeakRenderer(name)
    return made


def trimmed(samples):
    """The rendering from its first to its last frame within TRIM_DB of the loudest, plus a margin,
    scaled to LEVEL."""
    frame = SAMPLE_RATE // 100
    count = len(samples) // frame
    energy = (samples[: count * frame].reshape(count, frame) ** 2).mean(axis=1)
    loud = np.flatnonzero(10 * np.log10(energy + 1e-20) >= 10 * np.log10(energy.max()) + TRIM_DB)
    margin = int(TRIM_MARGIN * SAMPLE_RATE)
    start = max(0, loud[0] * frame - margin)
    end = min(len(samples), (loud[-1] + 1) * frame + margin)
    clip = samples[start:end]
    return clip * (LEVEL / np.abs(clip).max())


def noise_floor(count, rng):
    return rng.standard_normal(count) * 10 ** (NOISE_DBFS / 20)


def write_wav(out, path, samples):
    (out / path).parent.mkdir(parents=True, exist_ok=True)
    wavfile.write(out / path, SAMPLE_RATE, samples.astype(np.float32))
    return path


def seconds(samples):
    return round(samples / SAMPLE_RATE, 6)


def make_dialogue(clips, rng):
    """Turn k starts DIALOGUE_GAPS[k - 1] after the end of the turns before it (the latest end, so
    a turn after a back-channel follows the turn the back-channel fell into)."""
    starts, ends = [int(0.5 * SAMPLE_RATE)], [int(0.5 * SAMPLE_RATE) + len(clips[0])]
    for clip, gap in zip(clips[1:], DIALOGUE_GAPS):
        starts.append(max(ends) + int(round(gap * SAMPLE_RATE)))
        ends.append(starts[-1] + len(clip))
    for k in range(1, len(clips)):
        own = [j for j in range(k) if DIALOGUE[j][0] == DIALOGUE[k][0]]
        if starts[k] <= starts[k - 1] or (own and starts[k] < ends[own[-1]]):
            raise SystemExit(f"dialogue turn {k} starts before the turn it answers or over its own speaker")
    total = max(ends) + int(0.5 * SAMPLE_RATE)
    mix = noise_floor(total, rng)
    for start, clip in zip(starts, clips):
        mix[start:start + len(clip)] += clip
    return mix, starts, ends


def make_long(clips, duration, rng):
    """Sentences in seeded passes over all of them, 0.8 to 3 s of silence between them and a pause
    of 6 to 12 s after about one in ten, until the next would not fit."""
    total = int(duration * SAMPLE_RATE)
    placed, position = [], int(1.0 * SAMPLE_RATE)
    while True:
        for index in rng.permutation(len(clips)):
            if position + len(clips[index]) + SAMPLE_RATE > total:
                mix = noise_floor(total, rng)
                for sentence, start in placed:
                    mix[start:start + len(clips[sentence])] += clips[sentence]
                return mix, placed
            placed.append((int(index), position))
            pause = rng.uniform(6.0, 12.0) if rng.random() < 0.1 else rng.uniform(0.8, 3.0)
            position += len(clips[index]) + int(pause * SAMPLE_RATE)


def build(out, cache_dir, seed, threads, digest, versions):
    rng = np.random.default_rng(seed)
    voices = renderers(cache_dir, seed, threads)
    manifest = {"digest": digest, "seed": seed, "sampleRate": SAMPLE_RATE, "format": "float32 mono WAV",
                "versions": versions, "voices": {name: voices[name].engine for name in VOICES},
                "noiseFloorDbfs": NOISE_DBFS}
    # Fixed order: each voice's session renders its sentences first, then its dialogue turns.
    clips, sentences = [], []
    pad = np.zeros(int(SENTENCE_PAD * SAMPLE_RATE))
    for index, text in enumerate(SENTENCES):
        voice = VOICES[index % len(VOICES)]
        clip = trimmed(voices[voice].render(text))
        clips.append(clip)
        path = write_wav(out, f"sentences/s{index:03d}.wav", np.concatenate([pad, clip, pad]))
        sentences.append({"id": f"s{index:03d}", "file": path, "text": text, "voice": voice,
                          "duration": seconds(len(clip) + 2 * len(pad)),
                          "speech": [seconds(len(pad)), seconds(len(pad) + len(clip))]})
    manifest["sentences"] = sentences

    turns = [trimmed(voices[DIALOGUE_VOICES[speaker]].render(text)) for speaker, text in DIALOGUE]
    mix, starts, ends = make_dialogue(turns, rng)
    write_wav(out, "dialogue.wav", mix)
    truth = [{"speaker": speaker, "voice": DIALOGUE_VOICES[speaker], "text": text,
              "start": seconds(start), "end": seconds(end)}
             for (speaker, text), start, end in zip(DIALOGUE, starts, ends)]
    (out / "dialogue.rttm").write_text("".join(
        f"SPEAKER dialogue 1 {t['start']:.3f} {t['end'] - t['start']:.3f} <NA> <NA> {t['speaker']} <NA> <NA>\n"
        for t in truth))
    manifest["dialogue"] = {"file": "dialogue.wav", "rttm": "dialogue.rttm", "duration": seconds(len(mix)),
                            "speakers": DIALOGUE_VOICES, "turns": truth}

    manifest["long"] = []
    for name, duration in LONG_RECORDINGS.items():
        mix, placed = make_long(clips, duration, rng)
        path = write_wav(out, f"{name}.wav", mix)
        items = [{"id": sentences[i]["id"], "text": SENTENCES[i], "voice": sentences[i]["voice"],
                  "start": seconds(start), "end": seconds(start + len(clips[i]))} for i, start in placed]
        manifest["long"].append({"name": name, "file": path, "duration": seconds(len(mix)), "sentences": items,
                                 "speech": [[item["start"], item["end"]] for item in items]})

    files = [s["file"] for s in sentences] + ["dialogue.wav", "dialogue.rttm"] + [r["file"] for r in manifest["long"]]
    manifest["files"] = [file_record(out, path) for path in files]
    (out / "manifest.json").write_text(json.dumps(manifest, indent=1) + "\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", help="output folder")
    parser.add_argument("--cache-dir", help="model-hub cache for the voices (default: huggingface_hub's own)")
    parser.add_argument("--seed", type=int, default=83)
    parser.add_argument("--threads", type=int, default=4,
                        help="onnxruntime threads per voice (an input: the rendering may round differently)")
    args = parser.parse_args(argv)
    out = Path(args.out)
    digest, versions = inputs_digest(args.seed, args.threads, Path(__file__).resolve())
    if up_to_date(out, digest):
        print(f"{out}: up to date")
        return
    # Whatever an earlier run left is made again as a whole.
    for stale in ["manifest.json", "sentences", "dialogue.wav", "dialogue.rttm"] + \
            [f"{name}.wav" for name in LONG_RECORDINGS]:
        path = out / stale
        if path.is_dir():
            shutil.rmtree(path)
        elif path.exists():
            path.unlink()
    out.mkdir(parents=True, exist_ok=True)
    build(out, args.cache_dir, args.seed, args.threads, digest, versions)
    print(out / "manifest.json")


if __name__ == "__main__":
    main(sys.argv[1:])
