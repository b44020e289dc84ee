"""Kokoro 82M (a StyleTTS 2 text-to-speech model with an iSTFTNet decoder) in PyTorch.

The network, as its checkpoint lays it out:
- an ALBERT text encoder (one shared layer applied 12 times) whose output a linear layer maps to
  512 channels, and a second text encoder (embedding, three 5-tap convolutions with channel
  LayerNorm, a BiLSTM);
- a prosody predictor: BiLSTMs interleaved with style-conditioned LayerNorms, a BiLSTM and a
  projection to 50 duration logits (durations = round(sum of their sigmoids), at least 1), and
  after the alignment a BiLSTM with two stacks of AdaIN residual blocks for pitch (F0) and energy;
- a decoder of AdaIN residual blocks and an iSTFTNet generator: a harmonic source made from the
  pitch, two upsampling stages with Snake residual blocks, and an inverse STFT of 20 points.

`Kokoro` is the whole model on fixed shapes: T tokens with a mask, and a frame budget of F
duration frames (600 samples each), so one graph holds the durations and the alignment. Its audio
on the valid part equals the model's on the unpadded tokens (see layers.py); past the predicted
length it is padding, which the caller trims by the sum of "pred_dur".
"""
import math

import torch
import torch.nn.functional as F
from torch import nn

from .layers import (AdaINResBlock, AdaLayerNorm, BiLSTM, Conv, ConvTranspose, Linear, SnakeResBlock,
                     instance_norm, prefix_reverse_index, step_mask)

SAMPLE_RATE = 24000
FRAME_SAMPLES = 600  # audio samples per duration frame
HARMONICS = 9
SILENT_BIN = 1e-3  # magnitude of a source STFT bin below which its phase is taken as 0
ALBERT = "/encoder/bert/encoder/albert_layer_groups.0/albert_layers.0"
ALBERT_PARAMS = "encoder.bert.encoder.albert_layer_groups.0.albert_layers.0"


class Albert(nn.Module):
    def __init__(self, w):
        super().__init__()
        self.word = nn.Parameter(w.named("encoder.bert.embeddings.word_embeddings.weight"), requires_grad=False)
        self.position = nn.Parameter(w.named("encoder.bert.embeddings.position_embeddings.weight"), requires_grad=False)
        self.token_type = nn.Parameter(w.named("encoder.bert.embeddings.token_type_embeddings.weight"), requires_grad=False)
        self.embedding_norm = self._norm(w, "encoder.bert.embeddings.LayerNorm")
        self.mapping = Linear(w, "/encoder/bert/encoder/embedding_hidden_mapping_in/MatMul",
                              "encoder.bert.encoder.embedding_hidden_mapping_in.bias")
        self.query = Linear(w, ALBERT + "/attention/query/MatMul", ALBERT_PARAMS + ".attention.query.bias")
        self.key = Linear(w, ALBERT + "/attention/key/MatMul", ALBERT_PARAMS + ".attention.key.bias")
        self.value = Linear(w, ALBERT + "/attention/value/MatMul", ALBERT_PARAMS + ".attention.value.bias")
        self.dense = Linear(w, ALBERT + "/attention/dense/MatMul", ALBERT_PARAMS + ".attention.dense.bias")
        self.attention_norm = self._norm(w, ALBERT_PARAMS + ".attention.LayerNorm")
        self.ffn = Linear(w, ALBERT + "/ffn/MatMul", ALBERT_PARAMS + ".ffn.bias")
        self.ffn_output = Linear(w, ALBERT + "/ffn_output/MatMul", ALBERT_PARAMS + ".ffn_output.bias")
        self.output_norm = self._norm(w, ALBERT_PARAMS + ".full_layer_layer_norm")
        self.heads, self.layers = 12, 12

    @staticmethod
    def _norm(w, prefix):
        norm = nn.LayerNorm(w.named(prefix + ".weight").shape[0], eps=1e-12)
        with torch.no_grad():
            norm.weight.copy_(w.named(prefix + ".weight"))
            norm.bias.copy_(w.named(prefix + ".bias"))
        norm.requires_grad_(False)
        return norm

    def forward(self, ids, key_mask):
        """ids [1, T] (int), key_mask [1, T] (1 = token, 0 = padding) -> [1, T, 768]."""
        tokens = ids.shape[1]
        x = self.word[ids[0]] + self.token_type[0] + self.position[:tokens]
        x = self.mapping(self.embedding_norm(x.unsqueeze(0)))
        # Padded keys get no weight: exp of the most negative float is 0.
        bias = (1.0 - key_mask).reshape(1, 1, 1, tokens) * -3.4028234663852886e38
        head = x.shape[-1] // self.heads
        scale = math.sqrt(1.0 / math.sqrt(head))  # applied to queries and keys alike

        def split(h):
            return h.reshape(1, tokens, self.heads, head).transpose(1, 2)

        for _ in range(self.layers):
            q, k, v = split(self.query(x)), split(self.key(x)), split(self.value(x))
            scores = torch.matmul(q * scale, (k * scale).transpose(2, 3)) + bias
            context = torch.matmul(torch.softmax(scores, dim=-1), v).transpose(1, 2).reshape(1, tokens, -1)
            x = self.attention_norm(x + self.dense(context))
            h = self.ffn(x)
            h = 0.5 * h * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (h + 0.044715 * h ** 3)))
            x = self.output_norm(self.ffn_output(h) + x)
        return x


class TextEncoder(nn.Module):
    def __init__(self, w):
        super().__init__()
        self.embedding = nn.Parameter(w.named("encoder.text_encoder.embedding.weight"), requires_grad=False)
        self.convs = nn.ModuleList(Conv(w, f"/encoder/text_encoder/cnn.{i}/cnn.{i}.0/Conv") for i in range(3))
        self.norms = nn.ModuleList()
        for i in range(3):
            norm = nn.LayerNorm(512, eps=1e-5)
            with torch.no_grad():
                norm.weight.copy_(w.named(f"encoder.text_encoder.cnn.{i}.1.gamma"))
                norm.bias.copy_(w.named(f"encoder.text_encoder.cnn.{i}.1.beta"))
            norm.requires_grad_(False)
            self.norms.append(norm)
        self.lstm = BiLSTM(w, "/encoder/text_encoder/lstm/LSTM")

    def forward(self, ids, mask_ct, mask_tc, reverse):
        """-> [1, 512, T], zero on padding."""
        x = self.embedding[ids[0]].t().unsqueeze(0)
        for conv, norm in zip(self.convs, self.norms):
            x = conv(x * mask_ct)
            x = norm(x.transpose(1, 2)).transpose(1, 2)
            x = F.leaky_relu(x, 0.2)
        x = self.lstm((x * mask_ct).transpose(1, 2), reverse, mask_tc)
        return x.transpose(1, 2)


class DurationEncoder(nn.Module):
    """BiLSTMs over [text features | prosody style], each followed by a style LayerNorm."""

    def __init__(self, w):
        super().__init__()
        self.lstms = nn.ModuleList(BiLSTM(w, f"/encoder/predictor/text_encoder/lstms.{i}/LSTM") for i in (0, 2, 4))
        self.norms = nn.ModuleList(AdaLayerNorm(w, f"encoder.predictor.text_encoder.lstms.{i}") for i in (1, 3, 5))

    def forward(self, x, style, reverse, mask_tc):
        """x [1, T, 512] -> [1, T, 640]."""
        styles = style.unsqueeze(1).expand(1, x.shape[1], style.shape[-1])
        x = torch.cat([x, styles], dim=-1)
        for lstm, norm in zip(self.lstms, self.norms):
            x = norm(lstm(x * mask_tc, reverse, mask_tc), style)
            x = torch.cat([x, styles], dim=-1)
        return x * mask_tc


class ProsodyStack(nn.Module):
    """The pitch or the energy stack: three AdaIN blocks (the second doubles the rate) and a 1x1 projection."""

    def __init__(self, w, name):
        super().__init__()
        node, prefix = f"/encoder/{name}", f"encoder.predictor.{name}"
        self.block0 = AdaINResBlock(w, node + ".0", prefix + ".0")
        self.block1 = AdaINResBlock(w, node + ".1", prefix + ".1", upsample=True, shortcut=True)
        self.block2 = AdaINResBlock(w, node + ".2", prefix + ".2")
        self.projection = Conv(w, f"/encoder/{name}_proj/Conv")

    def forward(self, x, style, mask, count, mask2, count2):
        x = self.block0(x, style, mask, count, mask, count)
        x = self.block1(x, style, mask, count, mask2, count2)
        x = self.block2(x, style, mask2, count2, mask2, count2)
        return self.projection(x)


class Decoder(nn.Module):
    def __init__(self, w):
        super().__init__()
        d = "/decoder/decoder"
        self.f0_conv = Conv(w, d + "/F0_conv/Conv")
        self.n_conv = Conv(w, d + "/N_conv/Conv")
        self.asr_res = Conv(w, d + "/asr_res/asr_res.0/Conv")
        self.encode = AdaINResBlock(w, d + "/encode", "decoder.decoder.encode", shortcut=True)
        self.decode = nn.ModuleList(AdaINResBlock(w, f"{d}/decode.{i}", f"decoder.decoder.decode.{i}", shortcut=True)
                                    for i in range(3))
        self.decode_up = AdaINResBlock(w, d + "/decode.3", "decoder.decoder.decode.3", upsample=True, shortcut=True)
        self.generator = Generator(w)

    def forward(self, asr, f0, energy, style, valid, mask, count, mask2, count2, noise, phases):
        """asr [1, 512, F], f0 and energy [1, 1, 2F] (valid 2 x `valid` steps) -> audio [1, 600 F]."""
        f0_down = self.f0_conv(f0 * mask2)
        energy_down = self.n_conv(energy * mask2)
        x = self.encode(torch.cat([asr, f0_down, energy_down], dim=1), style, mask, count, mask, count)
        residual = self.asr_res(asr)
        for block in self.decode:
            x = block(torch.cat([x, residual, f0_down, energy_down], dim=1), style, mask, count, mask, count)
        x = self.decode_up(torch.cat([x, residual, f0_down, energy_down], dim=1), style, mask, count, mask2, count2)
        return self.generator(x, style, f0, valid, noise, phases)


class Generator(nn.Module):
    def __init__(self, w):
        super().__init__()
        g, p = "/decoder/decoder/generator", "decoder.decoder.generator"
        self.register_buffer("harmonics", w.input(g + "/m_source/l_sin_gen/Mul", 1).reshape(1, 1, HARMONICS))
        self.source_linear = nn.Parameter(w.input(g + "/m_source/l_linear/MatMul", 1), requires_grad=False)
        self.source_bias = nn.Parameter(w.named(p + ".m_source.l_linear.bias"), requires_grad=False)
        window = w.input(g + "/STFT", 2)
        self.n_fft = window.shape[0]
        self.hop = 5
        bins = torch.arange(self.n_fft // 2 + 1, dtype=torch.float64).unsqueeze(1)
        angle = 2.0 * math.pi * bins * torch.arange(self.n_fft, dtype=torch.float64) / self.n_fft
        sines = -torch.sin(angle)
        sines[0] = 0.0  # the imaginary parts of the DC and Nyquist bins are exactly zero
        sines[-1] = 0.0
        basis = torch.cat([torch.cos(angle), sines]) * window.double()
        self.register_buffer("stft_basis", basis.float().unsqueeze(1))  # [22, 1, 20]: real rows, then imaginary
        self.noise_convs = nn.ModuleList(Conv(w, f"{g}/noise_convs.{i}/Conv") for i in range(2))
        self.noise_res = nn.ModuleList(SnakeResBlock(w, f"{g}/noise_res.{i}", f"{p}.noise_res.{i}") for i in range(2))
        self.ups = nn.ModuleList(ConvTranspose(w, f"{g}/ups.{i}/ConvTranspose") for i in range(2))
        self.resblocks = nn.ModuleList(SnakeResBlock(w, f"{g}/resblocks.{i}", f"{p}.resblocks.{i}") for i in range(6))
        self.conv_post = Conv(w, g + "/conv_post/Conv")
        self.register_buffer("inverse_basis", w.named(p + ".stft.istft.stft.inverse_basis"))
        self.register_buffer("window_sum", w.named(p + ".stft.istft.stft.window_sum"))

    def source(self, f0, valid_frames, noise, phases):
        """Harmonic source: f0 [1, 1, 2F] -> [1, 1, 600 F].

        Each harmonic's phase advances by its frequency once per frame (300 samples), and the
        phase is interpolated linearly in between. Voiced samples (f0 > 10 Hz) carry the sines at
        amplitude 0.1 plus noise of 0.003, unvoiced ones noise of 0.1 / 3; the noise is
        `noise` (uniform in [-1, 1]) scaled by sqrt(3) to unit variance. `phases` (cycles) start
        each harmonic's phase.
        """
        frames = f0.shape[2]
        up = 300
        f0_frames = f0.transpose(1, 2)  # [1, 2F, 1]
        cycles = f0_frames * self.harmonics / float(SAMPLE_RATE)
        cycles = cycles - torch.floor(cycles)
        # Frames past the valid ones advance nothing, so the interpolation at the end holds the last phase.
        cycles = cycles * (torch.arange(frames, dtype=torch.float32).reshape(1, frames, 1) < valid_frames).float()
        phase = (torch.cumsum(cycles, dim=1) + phases.unsqueeze(1)) * 2.0 * math.pi * float(up)  # [1, 2F, 9]
        # Linear interpolation by 300 with half-pixel centres, the source coordinate and weights
        # computed in float32 as the checkpoint's resize computes them; the ends hold.
        target = torch.arange(frames * up, dtype=torch.float32)
        source = torch.clamp((target + 0.5) / float(up) - 0.5, 0.0, float(frames - 1))
        lower = torch.floor(source)
        upper = torch.clamp(lower + 1.0, max=float(frames - 1))
        weight = (source - lower).reshape(1, -1, 1)
        interpolated = (phase.index_select(1, lower.long()) * (1.0 - weight)
                        + phase.index_select(1, upper.long()) * weight)
        phase = interpolated
        f0_samples = f0_frames.repeat_interleave(up, dim=1)  # [1, S, 1]
        voiced = (f0_samples > 10.0).float()
        sines = torch.sin(phase) * 0.1
        noise_amplitude = voiced * 0.003 + (1.0 - voiced) * (0.1 / 3.0)
        waves = sines * voiced + noise_amplitude * noise * math.sqrt(3.0)
        merged = torch.tanh(torch.matmul(waves, self.source_linear) + self.source_bias)
        return merged.transpose(1, 2)

    def forward(self, x, style, f0, valid, noise, phases):
        """x [1, 512, 2F] (valid 2 `valid` steps), f0 [1, 1, 2F] -> audio [1, 600 F]."""
        source = self.source(f0, valid * 2.0, noise, phases)  # [1, 1, 300 * 2F]
        return self.synthesize(x, style, self.harmonic_spectrum(source, valid), valid)

    def harmonic_spectrum(self, source, valid):
        """Magnitude and phase [1, 22, K] of the source's STFT (reflect-padded, centred frames)."""
        samples = valid * float(FRAME_SAMPLES)
        length = source.shape[2]
        # Reflect-pad the valid source by n_fft / 2 on each side, reflecting at its own end.
        pad = self.n_fft // 2
        positions = torch.arange(length + 2 * pad, dtype=torch.float32) - pad
        positions = torch.where(positions < 0, -positions, positions)
        positions = torch.where(positions > samples - 1.0, 2.0 * (samples - 1.0) - positions, positions)
        positions = torch.clamp(positions, 0.0, float(length - 1))
        padded = source.index_select(2, positions.long())
        spectrum = F.conv1d(padded, self.stft_basis, stride=self.hop)  # [1, 22, K]
        bins = self.n_fft // 2 + 1
        real, imag = spectrum[:, :bins], spectrum[:, bins:]
        magnitude = torch.sqrt(real * real + imag * imag)
        # atan2 from atan of the ratio, moved by pi where real < 0 (+pi on a zero imaginary part,
        # as torch.stft gives it). A bin without energy gets phase 0: its angle is that of rounding
        # noise (the checkpoint's graph takes its FFT's), which differs between any two runtimes
        # and moves the audio far more than the bin's energy.
        angle = torch.atan(imag / real)
        angle = torch.where(real < 0, torch.where(imag >= 0, angle + math.pi, angle - math.pi), angle)
        angle = torch.where(magnitude > SILENT_BIN, angle, torch.zeros_like(angle))
        harmonic = torch.cat([magnitude, angle], dim=1)
        return harmonic * step_mask(samples / self.hop + 1.0, harmonic.shape[2])

    def synthesize(self, x, style, harmonic, valid):
        """The upsampling stages and the inverse STFT, given the source's spectrum."""
        frames = x.shape[2]  # 2F
        valid2 = valid * 2.0
        stft_valid = valid * float(FRAME_SAMPLES) / self.hop + 1.0
        harmonic_mask = step_mask(stft_valid, harmonic.shape[2])
        bins = self.n_fft // 2 + 1
        pad = self.n_fft // 2
        masks = [(step_mask(valid2 * 10.0, frames * 10), valid2 * 10.0),
                 (harmonic_mask, stft_valid)]
        in_mask = step_mask(valid2, frames)
        for i in range(2):
            x = F.leaky_relu(x, 0.1)
            mask, count = masks[i]
            source_i = self.noise_convs[i](harmonic)
            source_i = self.noise_res[i](source_i * mask, style, mask, count)
            x = self.ups[i](x * in_mask)
            if i == 1:
                x = torch.cat([x[:, :, 1:2], x], dim=2)  # reflection pad of one step at the start
            x = x + source_i
            x = sum(self.resblocks[i * 3 + j](x, style, mask, count) for j in range(3)) / 3.0
            in_mask = mask
        x = F.leaky_relu(x, 0.01)
        x = self.conv_post(x * in_mask)
        magnitude = torch.exp(x[:, :bins])
        phase = torch.sin(x[:, bins:])
        spectrum = torch.cat([magnitude * torch.cos(phase), magnitude * torch.sin(phase)], dim=1) * in_mask
        audio = F.conv_transpose1d(spectrum, self.inverse_basis, stride=self.hop)
        # The checkpoint divides only the first n_fft samples by the window sum (where it is not
        # zero) and scales all by n_fft / hop, then drops n_fft / 2 samples at each end.
        head = torch.where(self.window_sum > 1.1754943508222875e-38, audio[:, :, :self.n_fft] / self.window_sum,
                           audio[:, :, :self.n_fft])
        audio = torch.cat([head, audio[:, :, self.n_fft:]], dim=2) * float(self.n_fft // self.hop)
        return audio[:, 0, pad:-pad]


class Kokoro(nn.Module):
    """The whole model on T tokens and a budget of `frames` duration frames.

    forward(input_ids [1, T] int, attention_mask [1, T] int, ref_s [1, 256], random_phases [1, 9],
    source_noise [1, 600 frames, 9]) -> audio [1, 600 frames], pred_dur [1, T] (frames per token,
    0 on padding).
    """

    def __init__(self, weights, frames):
        super().__init__()
        self.frames = frames
        self.bert = Albert(weights)
        self.bert_encoder = Linear(weights, "/encoder/bert_encoder/MatMul", "encoder.bert_encoder.bias")
        self.text_encoder = TextEncoder(weights)
        self.duration_encoder = DurationEncoder(weights)
        self.duration_lstm = BiLSTM(weights, "/encoder/predictor/lstm/LSTM")
        self.duration_proj = Linear(weights, "/encoder/predictor/duration_proj/linear_layer/MatMul",
                                    "encoder.predictor.duration_proj.linear_layer.bias")
        self.shared = BiLSTM(weights, "/encoder/shared/LSTM")
        self.f0 = ProsodyStack(weights, "F0")
        self.energy = ProsodyStack(weights, "N")
        self.decoder = Decoder(weights)

    def durations(self, input_ids, attention_mask, ref_s):
        """The encoders and the durations: what the alignment needs."""
        tokens = input_ids.shape[1]
        ids = input_ids.long()
        key_mask = attention_mask.float()
        valid = key_mask.sum().reshape(1)
        mask_ct = key_mask.reshape(1, 1, tokens)
        mask_tc = key_mask.reshape(1, tokens, 1)
        reverse = prefix_reverse_index(valid, tokens)
        prosody_style = ref_s[:, 128:]
        d_en = self.bert_encoder(self.bert(ids, key_mask))
        text = self.text_encoder(ids, mask_ct, mask_tc, reverse)
        d = self.duration_encoder(d_en, prosody_style, reverse, mask_tc)
        h = self.duration_lstm(d, reverse, mask_tc)
        logits = self.duration_proj(h)
        durations = torch.clamp(torch.round(torch.sigmoid(logits).sum(dim=-1)), min=1.0) * key_mask
        return durations, d, text

    def forward(self, input_ids, attention_mask, ref_s, random_phases, source_noise):
        durations, d, text = self.durations(input_ids, attention_mask, ref_s)
        frames = self.frames
        ends = torch.cumsum(durations, dim=1).reshape(-1, 1)  # [T, 1]
        starts = ends - durations.reshape(-1, 1)
        steps = torch.arange(frames, dtype=torch.float32).reshape(1, frames)
        alignment = ((steps >= starts) & (steps < ends)).float()  # [T, F]
        valid = torch.clamp(ends[-1:, 0], max=float(frames))  # frames spoken, within the budget
        mask, count = step_mask(valid, frames), valid
        mask2, count2 = step_mask(valid * 2.0, frames * 2), valid * 2.0
        prosody_style = ref_s[:, 128:]
        acoustic_style = ref_s[:, :128]

        en = torch.matmul(d.transpose(1, 2), alignment)  # [1, 640, F]
        x = self.shared(en.transpose(1, 2), prefix_reverse_index(valid, frames), mask.transpose(1, 2))
        x = x.transpose(1, 2)
        f0 = self.f0(x, prosody_style, mask, count, mask2, count2)
        energy = self.energy(x, prosody_style, mask, count, mask2, count2)
        asr = torch.matmul(text, alignment)  # [1, 512, F]
        audio = self.decoder(asr, f0, energy, acoustic_style, valid, mask, count, mask2, count2,
                             source_noise.float(), random_phases)
        return audio, durations


def unpadded_reference(model, input_ids, ref_s):
    """The model on unpadded tokens with a frame budget of exactly the predicted frames, no noise
    and zero phases: what the checkpoint's own graph computes."""
    ids = torch.as_tensor(input_ids, dtype=torch.int32).reshape(1, -1)
    mask = torch.ones_like(ids)
    with torch.no_grad():
        durations, _, _ = model.durations(ids, mask, ref_s)
        frames = int(durations.sum().item())
        saved = model.frames
        model.frames = frames
        try:
            audio, durations = model(ids, mask, ref_s, torch.zeros(1, HARMONICS),
                                     torch.zeros(1, frames * FRAME_SAMPLES, HARMONICS))
        finally:
            model.frames = saved
    return audio, durations
