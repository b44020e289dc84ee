"""Fetching a Parakeet TDT checkpoint (Transformers form) by repository name, and reading it."""
import json
from pathlib import Path

from huggingface_hub import snapshot_download
from safetensors.torch import load_file

FILES = ["config.json", "model.safetensors", "tokenizer.json"]


class Checkpoint:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.config = json.loads((self.folder / "config.json").read_text())
        self.encoder_config = self.config["encoder_config"]

    @property
    def blank_id(self):
        return int(self.config["blank_token_id"])

    @property
    def durations(self):
        return [int(d) for d in self.config["durations"]]

    def state_dict(self):
        return load_file(str(self.folder / "model.safetensors"))

    def vocabulary(self):
        """id -> piece, from the BPE vocabulary of tokenizer.json; the blank, an added token there, is left out."""
        tokenizer = json.loads((self.folder / "tokenizer.json").read_text())
        return dict(sorted((int(i), piece) for piece, i in tokenizer["model"]["vocab"].items()))


def fetch(repository, cache_dir=None, revision=None):
    """The checkpoint's files through the hub client's cache: a second call downloads nothing."""
    folder = snapshot_download(repository, revision=revision, cache_dir=cache_dir, allow_patterns=FILES)
    return Checkpoint(folder)
