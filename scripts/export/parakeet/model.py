"""The four networks of the model folder, with the checkpoint's weights, and the recogniser's window around them."""
import math

import numpy as np
import torch

from .encoder import Encoder
from .frontend import HOP, Preprocessor
from .prediction import Decoder, JointDecision, greedy_tdt

WINDOW_SAMPLES = 240000  # the recogniser pads every window to 15 s
FRAME_SAMPLES = 1280  # one encoder frame, 80 ms
MIN_SAMPLES = 16000


def take(state, prefix):
    return {name[len(prefix):]: tensor for name, tensor in state.items() if name.startswith(prefix)}


class ParakeetTdt:
    def __init__(self, checkpoint):
        config = checkpoint.config
        encoder_config = checkpoint.encoder_config
        self.blank = checkpoint.blank_id
        self.durations = checkpoint.durations
        self.decoder_layers = int(config["num_decoder_layers"])
        self.decoder_hidden = int(config["decoder_hidden_size"])
        tokens = int(config["vocab_size"])
        subsampling = (encoder_config.get("subsampling_factor"), encoder_config.get("subsampling_conv_kernel_size"),
                       encoder_config.get("subsampling_conv_stride"))
        shapes = (encoder_config.get("hidden_size"), subsampling, self.decoder_hidden)
        if shapes != (1024, (8, 3, 2), 640):
            raise ValueError(f"encoder width, subsampling (factor, kernel, stride) and decoder width {shapes}: "
                             "the library's Parakeet folder takes (1024, (8, 3, 2), 640)")
        state = checkpoint.state_dict()

        self.preprocessor = Preprocessor().eval()
        self.encoder = Encoder(encoder_config, WINDOW_SAMPLES // HOP + 1).eval()
        self.decoder = Decoder(tokens, self.decoder_hidden, self.decoder_layers).eval()
        self.joint = JointDecision(encoder_config["hidden_size"], self.decoder_hidden, tokens,
                                   len(self.durations)).eval()

        used = set()

        def load(module, mapping):
            weights = {}
            for target, source in mapping.items():
                part = take(state, source)
                used.update(source + name for name in part)
                weights.update({target + name: tensor for name, tensor in part.items()})
            module.load_state_dict(weights, strict=True, assign=True)

        load(self.encoder, {"": "encoder."})
        load(self.decoder, {"embedding.": "decoder.embedding.", "lstm.": "decoder.lstm."})
        load(self.joint, {"encoder_projector.": "encoder_projector.",
                          "decoder_projector.": "decoder.decoder_projector.", "head.": "joint.head."})
        unused = sorted(set(state) - used)
        if unused:
            raise ValueError(f"checkpoint tensors without a place: {unused[:5]} ...")
        if self.joint.head.out_features != tokens + len(self.durations) or self.blank != tokens - 1:
            raise ValueError("the joint's outputs are not the tokens, the blank and the durations")

    def modules(self):
        return {"Preprocessor": self.preprocessor, "Encoder": self.encoder, "Decoder": self.decoder,
                "JointDecision": self.joint}


def window(samples):
    """The recogniser's single window: the length rounded up to whole encoder frames where that fits,
    zeros to 240000 samples. Returns the padded samples and the valid length."""
    count = len(samples)
    if not MIN_SAMPLES <= count <= WINDOW_SAMPLES:
        raise ValueError(f"{count} samples: a reference window holds {MIN_SAMPLES} to {WINDOW_SAMPLES}")
    rounded = math.ceil(count / FRAME_SAMPLES) * FRAME_SAMPLES
    length = rounded if rounded <= WINDOW_SAMPLES else count
    padded = np.zeros(WINDOW_SAMPLES, dtype=np.float32)
    padded[:count] = samples
    return padded, length


def text_of(tokens, vocabulary):
    return "".join(vocabulary.get(t, "") for t in tokens).replace("\u2581", " ").strip(" \t")


@torch.no_grad()
def transcribe(model, samples, vocabulary):
    padded, length = window(samples)
    mel, mel_length = model.preprocessor(torch.from_numpy(padded).unsqueeze(0),
                                         torch.tensor([length], dtype=torch.int32))
    encoded, encoded_length = model.encoder(mel, mel_length)
    frames = min(int(encoded_length[0]), math.ceil(length / FRAME_SAMPLES))
    hypothesis = greedy_tdt(encoded, frames, model.decoder, model.joint, model.blank, model.durations,
                            model.decoder_layers, model.decoder_hidden)
    return text_of(hypothesis.tokens, vocabulary), hypothesis
