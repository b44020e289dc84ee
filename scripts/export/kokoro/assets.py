"""The data files of the Kokoro model folder: phoneme vocabulary, word lexicon and a voice.

The checkpoint serves its tokenizer (one IPA character per token) but no lexicon and no voices.
The lexicon here comes from espeak-ng's American English, mapped onto the model's symbols (its
diphthongs and affricates are single letters: A = eɪ, I = aɪ, O = oʊ, W = aʊ, Y = ɔɪ, ʤ, ʧ).
"""
import json
import re
import subprocess

import torch

# espeak-ng's symbols -> the model's, longest first.
IPA_TO_KOKORO = [("oʊ", "O"), ("eɪ", "A"), ("aɪ", "I"), ("aʊ", "W"), ("ɔɪ", "Y"), ("dʒ", "ʤ"), ("tʃ", "ʧ"),
                 ("ɜː", "ɜɹ"), ("ː", ""), ("ɐ", "ə"), ("r", "ɹ"), ("g", "ɡ")]
WORD = re.compile(r"[a-z']+")


def vocabulary(tokenizer_file):
    """vocab_index.json: {"vocab": {phoneme: id}} from the checkpoint's tokenizer."""
    vocab = json.loads(open(tokenizer_file, encoding="utf-8").read())["model"]["vocab"]
    return {"vocab": {token: int(i) for token, i in vocab.items()}}


def to_kokoro(ipa, symbols):
    for source, target in IPA_TO_KOKORO:
        ipa = ipa.replace(source, target)
    return [c for c in ipa if c in symbols and c != " "]


def phonemize(words, symbols, batch=500):
    """Each word's tokens, from espeak-ng (one word a line, one line of IPA back)."""
    lexicon = {}
    words = sorted(words)
    for start in range(0, len(words), batch):
        part = words[start:start + batch]
        result = subprocess.run(["espeak-ng", "-q", "--ipa", "-v", "en-us"], input="\n".join(part) + "\n",
                                capture_output=True, text=True, check=True)
        lines = [line.strip() for line in result.stdout.splitlines() if line.strip()]
        if len(lines) != len(part):  # espeak joined or split a line: ask word by word
            lines = [subprocess.run(["espeak-ng", "-q", "--ipa", "-v", "en-us"], input=word, capture_output=True,
                                    text=True, check=True).stdout.strip() for word in part]
        for word, ipa in zip(part, lines):
            tokens = to_kokoro(ipa, symbols)
            if tokens:
                lexicon[word] = tokens
    return lexicon


def words_of(texts, word_list=None):
    words = {w.strip("'") for text in texts for w in WORD.findall(text.lower())}
    if word_list:
        words |= {line.strip().lower() for line in open(word_list, encoding="utf-8", errors="ignore")
                  if WORD.fullmatch(line.strip().lower() or "-")}
    return {w for w in words if w}


def lexicon_file(texts, symbols, word_list=None):
    """us_lexicon_cache.json: {"lower": {word: tokens}, "caseSensitive": {}}."""
    return {"lower": phonemize(words_of(texts, word_list), symbols), "caseSensitive": {}}


def made_up_voice(seed=0, dimension=256, scale=0.2):
    """No voice pack is served: a documented stand-in, normal values of the given scale drawn from
    torch's generator with a fixed seed. It is no trained voice, so what it sounds like says
    nothing about Kokoro's real voices."""
    generator = torch.Generator().manual_seed(seed)
    return (torch.randn(1, dimension, generator=generator) * scale)[0].tolist()


def to_kokoro_text(ipa, symbols):
    """A whole phonemised sentence as the model's tokens, words separated by spaces."""
    for source, target in IPA_TO_KOKORO:
        ipa = ipa.replace(source, target)
    return [c for c in ipa if c in symbols]
