"""The mel front end: audio_signal [1, N] + audio_length [1] -> mel [1, 128, N / 160 + 1] + mel_length [1].

Pre-emphasis, a centred STFT written as one convolution (a 512-point frame holding a symmetric
400-point Hann window, hop 160), the power spectrum through a Slaney mel filterbank, the log, and
a per-band normalisation over the valid frames only, so that padding past audio_length changes
nothing in them.
"""
import math

import numpy as np
import torch
from torch import nn

SAMPLE_RATE = 16000
N_FFT = 512
WIN_LENGTH = 400
HOP = 160
MELS = 128
PREEMPHASIS = 0.97
LOG_GUARD = 2.0 ** -24
EPSILON = 1e-5


def hz_to_mel(hz):
    """Slaney's scale: linear below 1 kHz, logarithmic above."""
    hz = np.asarray(hz, dtype=np.float64)
    linear = hz / (200.0 / 3.0)
    logstep = math.log(6.4) / 27.0
    return np.where(hz >= 1000.0, 15.0 + np.log(np.maximum(hz, 1e-10) / 1000.0) / logstep, linear)


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    logstep = math.log(6.4) / 27.0
    return np.where(mel >= 15.0, 1000.0 * np.exp(logstep * (mel - 15.0)), mel * (200.0 / 3.0))


def mel_filterbank(bins=N_FFT // 2 + 1, mels=MELS, rate=SAMPLE_RATE, low=0.0, high=SAMPLE_RATE / 2):
    """[mels, bins] triangles on Slaney's scale, each scaled to unit area (Slaney's normalisation)."""
    frequencies = np.linspace(0.0, rate / 2, bins)
    edges = mel_to_hz(np.linspace(hz_to_mel(low), hz_to_mel(high), mels + 2))
    widths = np.diff(edges)
    ramps = edges[:, None] - frequencies[None, :]
    rising = -ramps[:-2] / widths[:-1, None]
    falling = ramps[2:] / widths[1:, None]
    weights = np.maximum(0.0, np.minimum(rising, falling))
    weights *= (2.0 / (edges[2:] - edges[:-2]))[:, None]
    return weights.astype(np.float32)


def stft_basis():
    """[2 * 257, 1, 512]: the windowed cosines, then the windowed negative sines, of a 512-point DFT."""
    n = np.arange(WIN_LENGTH, dtype=np.float64)
    hann = 0.5 - 0.5 * np.cos(2.0 * math.pi * n / (WIN_LENGTH - 1))
    window = np.zeros(N_FFT)
    offset = (N_FFT - WIN_LENGTH) // 2
    window[offset:offset + WIN_LENGTH] = hann
    k = np.arange(N_FFT // 2 + 1, dtype=np.float64)[:, None]
    angle = 2.0 * math.pi * k * np.arange(N_FFT)[None, :] / N_FFT
    basis = np.concatenate([np.cos(angle) * window, -np.sin(angle) * window])
    return torch.from_numpy(basis.astype(np.float32)).unsqueeze(1)


class Preprocessor(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("basis", stft_basis())
        self.register_buffer("filterbank", torch.from_numpy(mel_filterbank()))

    @staticmethod
    def index(count):
        return torch.arange(count, dtype=torch.float32)

    def forward(self, audio_signal, audio_length):
        length = audio_length.to(torch.float32)
        emphasised = torch.cat([audio_signal[:, :1], audio_signal[:, 1:] - PREEMPHASIS * audio_signal[:, :-1]], 1)
        emphasised = torch.where(self.index(audio_signal.shape[1]).unsqueeze(0) < length, emphasised,
                                 torch.zeros_like(emphasised))
        padded = nn.functional.pad(emphasised, (N_FFT // 2, N_FFT // 2)).unsqueeze(1)
        spectrum = nn.functional.conv1d(padded, self.basis, stride=HOP)
        real, imaginary = spectrum[:, : N_FFT // 2 + 1], spectrum[:, N_FFT // 2 + 1:]
        power = real * real + imaginary * imaginary
        mel = torch.log(torch.matmul(self.filterbank, power) + LOG_GUARD)

        # The centred STFT has one frame more than the valid ones: it is masked with the padding.
        valid = torch.floor(length / HOP).view(1, 1, 1)
        mask = self.index(mel.shape[2]).view(1, 1, -1) < valid
        zeros = torch.zeros_like(mel)
        mean = torch.where(mask, mel, zeros).sum(2, keepdim=True) / valid
        centred = torch.where(mask, mel - mean, zeros)
        std = torch.sqrt((centred * centred).sum(2, keepdim=True) / (valid - 1.0))
        mel = torch.where(mask, centred / (std + EPSILON), zeros)
        return mel, valid.view(1).to(torch.int32)
