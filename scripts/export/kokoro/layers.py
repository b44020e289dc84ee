"""Building blocks of Kokoro that run on fixed-length, partly valid sequences.

Every sequence here has a fixed length and a valid prefix (the rest is padding). Each block gives
on the valid prefix what it would give on that prefix alone: convolutions see zeros past it (as
their zero padding would), normalisation statistics count only valid steps, and a recurrent
network's backward direction starts at the prefix's last step.
"""
import math

import torch
import torch.nn.functional as F
from torch import nn

from .weights import lstm_weights


def step_mask(valid, length):
    """[1, 1, length]: 1 on the first `valid` steps (a float tensor of one element), else 0."""
    steps = torch.arange(length, dtype=torch.float32).reshape(1, 1, length)
    return (steps < valid).float()


def prefix_reverse_index(valid, length):
    """Indices that reverse the first `valid` of `length` steps and keep the rest in place."""
    steps = torch.arange(length, dtype=torch.float32)
    return torch.where(steps < valid, valid - 1.0 - steps, steps).long()


class _ConvNode(nn.Module):
    """The weight, bias and attributes that a Conv and a ConvTranspose node share."""

    def __init__(self, weights, node, bias_name=None):
        super().__init__()
        attributes = weights.attributes(node)
        self.weight = nn.Parameter(weights.input(node, 1), requires_grad=False)
        bias = weights.named(bias_name) if bias_name else (weights.input(node, 2) if weights.has_input(node, 2) else None)
        self.bias = None if bias is None else nn.Parameter(bias, requires_grad=False)
        self.stride = attributes.get("strides", [1])[0]
        pads = attributes.get("pads", [0, 0])
        assert pads[0] == pads[1], f"{node}: asymmetric padding"
        self.padding = pads[0]
        self.groups = attributes.get("group", 1)


class Conv(_ConvNode):
    """A 1-D convolution with the weight, bias and attributes of one Conv node."""

    def __init__(self, weights, node, bias_name=None):
        super().__init__(weights, node, bias_name)
        self.dilation = weights.attributes(node).get("dilations", [1])[0]

    def forward(self, x):
        return F.conv1d(x, self.weight, self.bias, self.stride, self.padding, self.dilation, self.groups)


class ConvTranspose(_ConvNode):
    def __init__(self, weights, node, bias_name=None):
        super().__init__(weights, node, bias_name)
        self.output_padding = weights.attributes(node).get("output_padding", [0])[0]

    def forward(self, x):
        return F.conv_transpose1d(x, self.weight, self.bias, self.stride, self.padding, self.output_padding,
                                  self.groups)


class Linear(nn.Module):
    """A MatMul node ([in, out] weight) and its bias."""

    def __init__(self, weights, matmul_node, bias_name):
        super().__init__()
        self.weight = nn.Parameter(weights.input(matmul_node, 1).t().contiguous(), requires_grad=False)
        self.bias = nn.Parameter(weights.named(bias_name), requires_grad=False)

    def forward(self, x):
        return F.linear(x, self.weight, self.bias)


class StyleAffine(nn.Module):
    """The fully connected layer that turns a style vector into a norm's scale and shift."""

    def __init__(self, weights, prefix):
        super().__init__()
        self.weight = nn.Parameter(weights.named(prefix + ".fc.weight"), requires_grad=False)
        self.bias = nn.Parameter(weights.named(prefix + ".fc.bias"), requires_grad=False)

    def forward(self, style):
        h = F.linear(style, self.weight, self.bias)
        gamma, beta = h.chunk(2, dim=-1)
        return gamma, beta


class BiLSTM(nn.Module):
    """A bidirectional LSTM as two one-way LSTMs, the backward one run on the reversed valid prefix."""

    def __init__(self, weights, node):
        super().__init__()
        w, r, _, _ = lstm_weights(weights, node, 0)
        self.forward_lstm = nn.LSTM(w.shape[1], r.shape[1], batch_first=True)
        self.backward_lstm = nn.LSTM(w.shape[1], r.shape[1], batch_first=True)
        for direction, lstm in enumerate((self.forward_lstm, self.backward_lstm)):
            w, r, wb, rb = lstm_weights(weights, node, direction)
            with torch.no_grad():
                lstm.weight_ih_l0.copy_(w)
                lstm.weight_hh_l0.copy_(r)
                lstm.bias_ih_l0.copy_(wb)
                lstm.bias_hh_l0.copy_(rb)
            for p in lstm.parameters():
                p.requires_grad_(False)

    def forward(self, x, reverse, mask):
        """x [1, T, C]; reverse: prefix_reverse_index; mask [1, T, 1]."""
        ahead, _ = self.forward_lstm(x)
        behind, _ = self.backward_lstm(x.index_select(1, reverse))
        return torch.cat([ahead, behind.index_select(1, reverse)], dim=-1) * mask


def instance_norm(x, mask, count, eps=1e-5):
    """Normalises each channel of x [1, C, L] over its valid steps (mask [1, 1, L], count of them)."""
    mean = (x * mask).sum(dim=2, keepdim=True) / count
    centred = x - mean
    variance = ((centred * mask) ** 2).sum(dim=2, keepdim=True) / count
    return centred / torch.sqrt(variance + eps)


class AdaIN(nn.Module):
    def __init__(self, weights, prefix):
        super().__init__()
        self.fc = StyleAffine(weights, prefix)

    def forward(self, x, style, mask, count):
        gamma, beta = self.fc(style)
        return (1.0 + gamma.unsqueeze(2)) * instance_norm(x, mask, count) + beta.unsqueeze(2)


class AdaLayerNorm(nn.Module):
    """LayerNorm over channels of x [1, T, C] without affine, then a style scale and shift."""

    def __init__(self, weights, prefix):
        super().__init__()
        self.fc = StyleAffine(weights, prefix)
        self.channels = weights.named(prefix + ".fc.bias").shape[0] // 2

    def forward(self, x, style):
        gamma, beta = self.fc(style)
        x = F.layer_norm(x, (self.channels,), eps=1e-5)
        return (1.0 + gamma.unsqueeze(1)) * x + beta.unsqueeze(1)


class AdaINResBlock(nn.Module):
    """Residual block of two AdaIN-normalised 3-tap convolutions, optionally upsampling by 2.

    node: the ONNX node prefix ("/encoder/F0.1"); prefix: the parameter prefix
    ("encoder.predictor.F0.1"). With `upsample`, the residual path upsamples with a depthwise
    transposed convolution after its first norm and the shortcut repeats each step.
    """

    def __init__(self, weights, node, prefix, upsample=False, shortcut=False):
        super().__init__()
        self.upsample = upsample
        self.norm1 = AdaIN(weights, prefix + ".norm1")
        self.norm2 = AdaIN(weights, prefix + ".norm2")
        self.conv1 = Conv(weights, node + "/conv1/Conv")
        self.conv2 = Conv(weights, node + "/conv2/Conv")
        self.pool = ConvTranspose(weights, node + "/pool/ConvTranspose") if upsample else None
        self.conv1x1 = Conv(weights, node + "/conv1x1/Conv") if shortcut else None

    def forward(self, x, style, mask, count, out_mask, out_count):
        """mask/count: valid steps of x; out_mask/out_count: of the output (twice as many when upsampling)."""
        short = x
        if self.upsample:
            short = short.repeat_interleave(2, dim=2)
        if self.conv1x1 is not None:
            short = self.conv1x1(short)
        h = F.leaky_relu(self.norm1(x, style, mask, count), 0.2)
        if self.pool is not None:
            h = self.pool(h * mask)
        h = self.conv1(h * out_mask)
        h = F.leaky_relu(self.norm2(h, style, out_mask, out_count), 0.2)
        h = self.conv2(h * out_mask)
        return (h + short) / math.sqrt(2.0)


class SnakeResBlock(nn.Module):
    """The generator's residual block: three dilated convolutions, each between AdaIN and Snake."""

    def __init__(self, weights, node, prefix):
        super().__init__()
        self.adain1 = nn.ModuleList(AdaIN(weights, f"{prefix}.adain1.{j}") for j in range(3))
        self.adain2 = nn.ModuleList(AdaIN(weights, f"{prefix}.adain2.{j}") for j in range(3))
        self.convs1 = nn.ModuleList(Conv(weights, f"{node}/convs1.{j}/Conv") for j in range(3))
        self.convs2 = nn.ModuleList(Conv(weights, f"{node}/convs2.{j}/Conv") for j in range(3))
        for name in ("alpha1", "alpha2"):
            alphas = [weights.named(f"{prefix}.{name}.{j}") for j in range(3)]
            self.register_buffer(name, torch.stack(alphas))
            self.register_buffer(name + "_inverse", 1.0 / torch.stack(alphas))

    @staticmethod
    def snake(x, alpha, inverse):
        return x + inverse * torch.sin(alpha * x) ** 2

    def forward(self, x, style, mask, count):
        for j in range(3):
            h = self.snake(self.adain1[j](x, style, mask, count), self.alpha1[j], self.alpha1_inverse[j])
            h = self.convs1[j](h * mask)
            h = self.snake(self.adain2[j](h, style, mask, count), self.alpha2[j], self.alpha2_inverse[j])
            h = self.convs2[j](h * mask)
            x = h + x
        return x
