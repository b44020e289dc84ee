"""The FastConformer encoder: mel [1, 128, T] + mel_length [1] -> encoder [1, 1024, T / 8] + encoder_length [1].

Module and parameter names follow the checkpoint's `encoder.*` tensors. Every step keeps the frames
past the valid length out of the valid ones (zeroed after each subsampling convolution, masked
keys in attention, zeroed before the depthwise convolution), so a padded window gives the valid
frames of the unpadded audio.
"""
import math

import torch
from torch import nn

# A finite mask value: a row with every key masked (a padded frame) stays finite even in half precision.
MASKED = -10000.0


def conv_length(length):
    """Frames after one kernel-3, stride-2, padding-1 convolution."""
    return torch.floor((length - 1.0) / 2.0) + 1.0


def frame_mask(length, frames, device):
    """[1, frames] true for the frames below length (a float tensor of shape [1])."""
    return torch.arange(frames, device=device, dtype=torch.float32).unsqueeze(0) < length.view(-1, 1)


class Subsampling(nn.Module):
    """Depthwise-striding subsampling by 8: three stride-2 convolutions over time and mel bands."""

    def __init__(self, mels, channels, hidden):
        super().__init__()
        self.layers = nn.ModuleList([
            nn.Conv2d(1, channels, 3, 2, 1), nn.ReLU(),
            nn.Conv2d(channels, channels, 3, 2, 1, groups=channels), nn.Conv2d(channels, channels, 1), nn.ReLU(),
            nn.Conv2d(channels, channels, 3, 2, 1, groups=channels), nn.Conv2d(channels, channels, 1), nn.ReLU(),
        ])
        self.linear = nn.Linear(channels * (mels // 8), hidden)

    def forward(self, mel, length):
        x = mel.transpose(1, 2).unsqueeze(1)  # [1, 1, T, mels]
        for layer in self.layers:
            x = layer(x)
            if isinstance(layer, nn.Conv2d):
                if layer.stride[0] == 2:
                    length = conv_length(length)
                x = x * frame_mask(length, x.shape[2], x.device)[:, None, :, None].to(x.dtype)
        batch, channels, frames, bands = x.shape
        x = x.transpose(1, 2).reshape(batch, frames, channels * bands)
        return self.linear(x), length


def relative_positions(frames, hidden):
    """[1, 2T - 1, hidden]: positions T - 1 down to -(T - 1), sines and cosines interleaved."""
    positions = torch.arange(frames - 1, -frames, -1, dtype=torch.float32)
    inverse = 1.0 / (10000.0 ** (torch.arange(0, hidden, 2, dtype=torch.float32) / hidden))
    angles = positions[:, None] * inverse[None, :]
    return torch.stack([angles.sin(), angles.cos()], -1).reshape(1, 2 * frames - 1, hidden)


class FeedForward(nn.Module):
    def __init__(self, hidden, inner):
        super().__init__()
        self.linear1 = nn.Linear(hidden, inner, bias=False)
        self.linear2 = nn.Linear(inner, hidden, bias=False)

    def forward(self, x):
        return self.linear2(nn.functional.silu(self.linear1(x)))


class RelativeAttention(nn.Module):
    """Self-attention with Transformer-XL relative positions (content bias u, position bias v)."""

    def __init__(self, hidden, heads):
        super().__init__()
        self.heads = heads
        self.head_dim = hidden // heads
        self.q_proj = nn.Linear(hidden, hidden, bias=False)
        self.k_proj = nn.Linear(hidden, hidden, bias=False)
        self.v_proj = nn.Linear(hidden, hidden, bias=False)
        self.o_proj = nn.Linear(hidden, hidden, bias=False)
        self.relative_k_proj = nn.Linear(hidden, hidden, bias=False)
        self.bias_u = nn.Parameter(torch.zeros(heads, self.head_dim))
        self.bias_v = nn.Parameter(torch.zeros(heads, self.head_dim))

    def split(self, x):
        return x.view(x.shape[0], x.shape[1], self.heads, self.head_dim).transpose(1, 2)

    @staticmethod
    def shift(scores):
        """[B, H, T, 2T - 1] by relative index -> entry [i, j] holds position i - j at column j."""
        batch, heads, frames, positions = scores.shape
        scores = nn.functional.pad(scores, (1, 0)).view(batch, heads, positions + 1, frames)
        return scores[:, :, 1:].reshape(batch, heads, frames, positions)

    def forward(self, x, positions, mask):
        frames = x.shape[1]
        q = self.split(self.q_proj(x))
        k = self.split(self.k_proj(x))
        v = self.split(self.v_proj(x))
        p = self.split(self.relative_k_proj(positions))
        content = torch.matmul(q + self.bias_u[None, :, None, :], k.transpose(2, 3))
        position = self.shift(torch.matmul(q + self.bias_v[None, :, None, :], p.transpose(2, 3)))[..., :frames]
        scores = (content + position) / math.sqrt(self.head_dim)
        scores = torch.where(mask, scores, torch.full_like(scores, MASKED))
        out = torch.matmul(torch.softmax(scores, -1), v)
        return self.o_proj(out.transpose(1, 2).reshape(x.shape[0], frames, -1))


class ConvolutionModule(nn.Module):
    def __init__(self, hidden, kernel):
        super().__init__()
        self.pointwise_conv1 = nn.Conv1d(hidden, 2 * hidden, 1, bias=False)
        self.depthwise_conv = nn.Conv1d(hidden, hidden, kernel, padding=kernel // 2, groups=hidden, bias=False)
        self.norm = nn.BatchNorm1d(hidden)
        self.pointwise_conv2 = nn.Conv1d(hidden, hidden, 1, bias=False)

    def forward(self, x, valid):
        x = nn.functional.glu(self.pointwise_conv1(x.transpose(1, 2)), dim=1)
        x = x * valid[:, None, :].to(x.dtype)
        x = nn.functional.silu(self.norm(self.depthwise_conv(x)))
        return self.pointwise_conv2(x).transpose(1, 2)


class ConformerBlock(nn.Module):
    """Macaron block: half feed-forward, attention, convolution, half feed-forward, then a norm."""

    def __init__(self, hidden, heads, inner, kernel):
        super().__init__()
        self.feed_forward1 = FeedForward(hidden, inner)
        self.self_attn = RelativeAttention(hidden, heads)
        self.conv = ConvolutionModule(hidden, kernel)
        self.feed_forward2 = FeedForward(hidden, inner)
        self.norm_feed_forward1 = nn.LayerNorm(hidden)
        self.norm_self_att = nn.LayerNorm(hidden)
        self.norm_conv = nn.LayerNorm(hidden)
        self.norm_feed_forward2 = nn.LayerNorm(hidden)
        self.norm_out = nn.LayerNorm(hidden)

    def forward(self, x, positions, mask, valid):
        x = x + 0.5 * self.feed_forward1(self.norm_feed_forward1(x))
        x = x + self.self_attn(self.norm_self_att(x), positions, mask)
        x = x + self.conv(self.norm_conv(x), valid)
        x = x + 0.5 * self.feed_forward2(self.norm_feed_forward2(x))
        return self.norm_out(x)


class Encoder(nn.Module):
    def __init__(self, config, mel_frames):
        super().__init__()
        hidden = config["hidden_size"]
        self.hidden = hidden
        self.input_scale = math.sqrt(hidden) if config.get("scale_input", False) else 1.0
        self.subsampling = Subsampling(config["num_mel_bins"], config["subsampling_conv_channels"], hidden)
        self.layers = nn.ModuleList([
            ConformerBlock(hidden, config["num_attention_heads"], config["intermediate_size"],
                           config["conv_kernel_size"])
            for _ in range(config["num_hidden_layers"])
        ])
        frames = mel_frames
        for _ in range(3):
            frames = (frames - 1) // 2 + 1
        self.frames = frames
        self.register_buffer("positions", relative_positions(frames, hidden), persistent=False)

    def forward(self, mel, mel_length):
        x, length = self.subsampling(mel, mel_length.to(torch.float32))
        if self.input_scale != 1.0:
            x = x * self.input_scale
        valid = frame_mask(length, x.shape[1], x.device)
        mask = (valid[:, :, None] & valid[:, None, :]).unsqueeze(1)
        positions = self.positions if x.shape[1] == self.frames else relative_positions(x.shape[1], self.hidden)
        for layer in self.layers:
            x = layer(x, positions.to(x.dtype), mask, valid)
        return x.transpose(1, 2), length.to(torch.int32)
