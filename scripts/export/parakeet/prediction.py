"""The TDT prediction network, the joint decision, and greedy TDT decoding over them.

Decoder: targets [1, 1] int32, target_length [1], h_in / c_in [2, 1, 640] -> decoder [1, 640, 1]
(the LSTM's output, before the joint's projection), h_out, c_out.
JointDecision: encoder_step [1, 1024, 1], decoder_step [1, 640, 1] -> token_id (argmax over the
tokens and the blank), token_prob (its softmax probability among them), duration (the index of
the best duration bin), each [1, 1, 1].
"""
import torch
from torch import nn


class Decoder(nn.Module):
    def __init__(self, vocabulary, hidden, layers):
        super().__init__()
        self.embedding = nn.Embedding(vocabulary, hidden)
        self.lstm = nn.LSTM(hidden, hidden, layers, batch_first=True)

    def forward(self, targets, target_length, h_in, c_in):
        # One step of one token: target_length is part of the interface and always 1.
        del target_length
        out, (h_out, c_out) = self.lstm(self.embedding(targets.long()), (h_in, c_in))
        return out.transpose(1, 2), h_out, c_out


class JointDecision(nn.Module):
    def __init__(self, encoder_hidden, decoder_hidden, tokens, durations):
        super().__init__()
        self.tokens = tokens  # the vocabulary and the blank
        self.encoder_projector = nn.Linear(encoder_hidden, decoder_hidden)
        self.decoder_projector = nn.Linear(decoder_hidden, decoder_hidden)
        self.head = nn.Linear(decoder_hidden, tokens + durations)

    def forward(self, encoder_step, decoder_step):
        encoder = self.encoder_projector(encoder_step.transpose(1, 2))
        decoder = self.decoder_projector(decoder_step.transpose(1, 2))
        logits = self.head(torch.relu(encoder + decoder))  # [1, 1, tokens + durations]
        token_prob, token_id = torch.max(torch.softmax(logits[..., : self.tokens], -1), -1)
        duration = torch.argmax(logits[..., self.tokens:], -1)
        return token_id.to(torch.int32).view(1, 1, 1), token_prob.view(1, 1, 1), duration.to(torch.int32).view(1, 1, 1)


class Hypothesis:
    def __init__(self):
        self.tokens, self.frames, self.durations, self.probabilities = [], [], [], []

    def as_dict(self):
        return {"token_ids": self.tokens, "frames": self.frames, "durations": self.durations,
                "token_probs": [round(p, 6) for p in self.probabilities]}


@torch.no_grad()
def greedy_tdt(encoder, frames, decoder, joint, blank, durations, layers=2, hidden=640, max_symbols=10):
    """Greedy TDT over encoder [1, H, T'] for its first `frames` frames.

    At each frame the joint picks a token and a duration on its own. A token is emitted and fed to
    the decoder, whose state advances only then; the position moves on by the duration. A blank
    of duration 0 moves on by one frame, and so does a frame that has emitted max_symbols tokens.
    """
    h = torch.zeros(layers, 1, hidden)
    c = torch.zeros(layers, 1, hidden)
    length = torch.ones(1, dtype=torch.int32)
    step, h, c = decoder(torch.tensor([[blank]], dtype=torch.int32), length, h, c)
    hypothesis = Hypothesis()
    t, emitted_here = 0, 0
    while t < frames:
        token, probability, bin_index = joint(encoder[:, :, t:t + 1], step)
        token, duration = int(token), durations[int(bin_index)]
        if token != blank:
            hypothesis.tokens.append(token)
            hypothesis.frames.append(t)
            hypothesis.durations.append(duration)
            hypothesis.probabilities.append(float(probability))
            step, h, c = decoder(torch.tensor([[token]], dtype=torch.int32), length, h, c)
            emitted_here += 1
            if emitted_here >= max_symbols and duration == 0:
                duration = 1
        elif duration == 0:
            duration = 1
        if duration > 0:
            emitted_here = 0
        t += duration
    return hypothesis
