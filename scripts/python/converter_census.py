"""Writes ML program packages with Apple's converter (coremltools) for a census of what it emits.

Two sources of networks:
  * the real-geometry fixture networks that `sonmark-real-geometry <folder>` writes (a TorchScript
    bundle and forward.py each): the same source runs eagerly on the bundle's weights and is traced;
  * small modules in the forms typical of converted models: KV-cache states (ct.StateType, fp16,
    ios18), a RangeDim input with a finite bound, EnumeratedShapes, shape arithmetic of flexible
    inputs, the layers of speech models as torch.nn modules (nn.GRU among them, which becomes a
    while_loop), each target from ios15 to ios18.

usage: converter_census.py <networks-folder> <output-folder> [network ... | typical]
Prints one line per package written or refused; `sonmark-coreml-census <output-folder>` then tells
which ones the runtime runs.
"""

import json
import re
import sys
import types
from pathlib import Path
from typing import Dict, List, Optional, Tuple  # noqa: F401 (names of the fixtures' source)

import numpy as np
import torch
from torch import Tensor  # noqa: F401 (a name of the fixtures' source)

import coremltools as ct
from coremltools.converters.mil import Builder as mb
from coremltools.converters.mil.frontend.torch.ops import _get_inputs
from coremltools.converters.mil.frontend.torch.torch_op_registry import register_torch_op


# Tracing torch.lstm_cell records aten::unsafe_chunk, which coremltools 9.0 has no conversion for:
# it is chunk without the aliasing checks, so it lowers to the same split.
@register_torch_op
def unsafe_chunk(context, node):
    x, chunks, dim = _get_inputs(context, node, expected=3)
    axis = int(dim.val) % x.rank
    total, count = x.shape[axis], int(chunks.val)
    size = -(-total // count)
    sizes = [size] * (total // size) + ([total % size] if total % size else [])
    context.add(mb.split(x=x, split_sizes=sizes, axis=axis, name=node.name), torch_name=node.name)

TARGETS = {"ios15": ct.target.iOS15, "ios16": ct.target.iOS16, "ios17": ct.target.iOS17, "ios18": ct.target.iOS18}
PRECISIONS = {"fp32": ct.precision.FLOAT32, "fp16": ct.precision.FLOAT16}
# The real-geometry networks are written in these (precision, target) pairs.
NETWORK_FORMS = [("fp32", "ios16"), ("fp16", "ios18")]

NUMPY_TYPES = {"float32": np.float32, "float16": np.float16, "int32": np.int32}
TORCH_TYPES = {"float32": torch.float32, "float16": torch.float16, "int32": torch.int32}


class TorchScriptNames(types.ModuleType):
    """`torch` as TorchScript source sees it: also the functions it reaches as torch.<name> that
    Python keeps in torch._C._nn (linear, reflection_pad1d, ...)."""

    def __getattr__(self, name):
        return getattr(torch, name) if hasattr(torch, name) else getattr(torch._C._nn, name)


class FixtureNetwork(torch.nn.Module):
    """A fixture's forward(self, inputs: Dict[str, Tensor]) on its bundle's weights, with
    positional inputs and outputs in the order of the bundle's description."""

    def __init__(self, bundle: Path, source: str):
        super().__init__()
        scripted = torch.jit.load(str(bundle / "model.pt"), map_location="cpu")
        namespace = dict(globals(), torch=TorchScriptNames("torch"))
        exec(compile(source, str(bundle / "forward.py"), "exec"), namespace)
        self.functions = {name: value for name, value in namespace.items()
                          if isinstance(value, types.FunctionType) and name not in globals()}
        self.weights = types.SimpleNamespace()
        for name in sorted(set(re.findall(r"self\.(\w+)", source))):
            if name in self.functions:
                setattr(self.weights, name, types.MethodType(self.functions[name], self.weights))
            else:
                value = getattr(scripted, name)
                if isinstance(value, torch.Tensor):
                    self.register_buffer("w_" + name, value.clone())
                setattr(self.weights, name, value)
        description = json.loads((bundle / "model.json").read_text())
        self.inputs = description["inputs"]
        self.outputs = [feature["name"] for feature in description["outputs"]]

    def forward(self, *values):
        for name, buffer in self.named_buffers():
            setattr(self.weights, name[2:], buffer)
        # Copies: fixtures write caches into their inputs in place, which the converter refuses
        # for a graph input (the families' converted forms hold such caches as states).
        inputs = {feature["name"]: value * 1 for feature, value in zip(self.inputs, values)}
        outputs = self.functions["forward"](self.weights, inputs)
        return tuple(outputs[name] for name in self.outputs)


def example(feature) -> torch.Tensor:
    dtype = TORCH_TYPES[feature["dataType"]]
    if dtype == torch.int32:
        return torch.ones(feature["shape"], dtype=dtype)
    return (torch.rand(feature["shape"]) - 0.5).to(dtype)


def convert(traced, inputs, outputs, precision: str, target: str, states=None):
    return ct.convert(traced, inputs=inputs, outputs=outputs, states=states, convert_to="mlprogram",
                      minimum_deployment_target=TARGETS[target], compute_precision=PRECISIONS[precision])


def write_network(bundle: Path, output: Path, name: str):
    network = FixtureNetwork(bundle, (bundle.parent / "forward.py").read_text()).eval()
    examples = tuple(example(feature) for feature in network.inputs)
    with torch.no_grad():
        traced = torch.jit.trace(network, examples, check_trace=False, strict=False)
    inputs = [ct.TensorType(name=f["name"], shape=f["shape"], dtype=NUMPY_TYPES[f["dataType"]])
              for f in network.inputs]
    # The converter refuses an output named as an input (a cache passed through): such an output
    # takes a suffix.
    given = {f["name"] for f in network.inputs}
    outputs = [ct.TensorType(name=o + "_next" if o in given else o) for o in network.outputs]
    for precision, target in NETWORK_FORMS:
        yield f"{name}-{precision}-{target}", lambda p=precision, t=target: convert(traced, inputs, outputs, p, t)


# Forms typical of converted models, on small widths.

class KeyValueCacheStep(torch.nn.Module):
    """One decoder step that writes its key and value into fp16 cache states at a position."""

    def __init__(self, width=64, length=16):
        super().__init__()
        self.qkv = torch.nn.Linear(width, 3 * width)
        self.out = torch.nn.Linear(width, width)
        self.register_buffer("key_cache", torch.zeros(1, length, width, dtype=torch.float16))
        self.register_buffer("value_cache", torch.zeros(1, length, width, dtype=torch.float16))

    def forward(self, x, position):
        q, k, v = self.qkv(x).chunk(3, -1)
        p = position[0]
        self.key_cache[:, p:p + 1, :] = k.half()
        self.value_cache[:, p:p + 1, :] = v.half()
        scores = torch.softmax(q @ self.key_cache.float().transpose(1, 2) * 0.125, -1)
        return self.out(scores @ self.value_cache.float())


class FlexibleEncoder(torch.nn.Module):
    """Conv, attention and a view on the flexible length: the shape arithmetic of RangeDim inputs."""

    def __init__(self, width=32):
        super().__init__()
        self.conv = torch.nn.Conv1d(width, width, 3, padding=1)
        self.proj = torch.nn.Linear(width, width)
        self.norm = torch.nn.LayerNorm(width)

    def forward(self, x):
        h = torch.relu(self.conv(x.transpose(1, 2))).transpose(1, 2)
        frames = h.shape[1]
        h = self.norm(h + self.proj(h))
        heads = h.reshape(1, frames, 4, -1).transpose(1, 2)
        scores = torch.softmax(heads @ heads.transpose(2, 3), -1)
        mixed = (scores @ heads).transpose(1, 2).reshape(1, frames, -1)
        positions = torch.arange(frames).float().unsqueeze(-1) / 100.0
        return mixed + positions, torch.tensor([frames, frames // 2]).int()


class TypicalLayers(torch.nn.Module):
    """Layers of speech models that the fixtures reach only in part: recurrent layers as modules,
    attention as one call, the normalisations, upsampling and the STFT."""

    def __init__(self, width=32):
        super().__init__()
        self.lstm = torch.nn.LSTM(width, width // 2, num_layers=2, batch_first=True, bidirectional=True)
        self.attention = torch.nn.MultiheadAttention(width, 4, batch_first=True)
        self.group_norm = torch.nn.GroupNorm(4, width)
        self.instance_norm = torch.nn.InstanceNorm1d(width, affine=True)
        self.up = torch.nn.ConvTranspose1d(width, width, 4, stride=2, padding=1)
        self.embedding = torch.nn.Embedding(50, width)
        self.register_buffer("window", torch.hann_window(64))

    def forward(self, x, tokens, audio):
        h, _ = self.lstm(x + self.embedding(tokens))
        h = h + self.attention(h, h, h, need_weights=False)[0]
        q = h.reshape(1, -1, 4, 8).transpose(1, 2)
        h = h + torch.nn.functional.scaled_dot_product_attention(q, q, q).transpose(1, 2).reshape(h.shape)
        c = torch.nn.functional.gelu(self.group_norm(h.transpose(1, 2)), approximate="tanh")
        c = self.up(self.instance_norm(c))
        c = torch.nn.functional.interpolate(c, scale_factor=2.0, mode="nearest")
        c = torch.nn.functional.avg_pool1d(torch.nn.functional.pad(c, (2, 2), mode="reflect"), 2)
        c = torch.where(c > 0, c, 0.1 * c).cumsum(-1).flip(-1)
        spectrum = torch.stft(audio, 64, hop_length=16, window=self.window, return_complex=True).abs()
        frames = spectrum.shape[-1] // 2
        return (torch.log_softmax(c, 1), torch.einsum("bij,bkj->bik", c, c), spectrum[..., :frames],
                c.argmax(1).int())


class Gru(torch.nn.Module):
    """nn.GRU, which the converter unrolls into a while_loop of its cell (it has no gru lowering)."""

    def __init__(self, width=32):
        super().__init__()
        self.gru = torch.nn.GRU(width, width, batch_first=True)

    def forward(self, x):
        return self.gru(x)[0]


def typical_forms():
    step = KeyValueCacheStep().eval()
    x, position = torch.rand(1, 1, 64), torch.tensor([3], dtype=torch.int32)
    traced_step = torch.jit.trace(step, (x, position))
    states = [ct.StateType(wrapped_type=ct.TensorType(shape=(1, 16, 64), dtype=np.float16), name=name)
              for name in ("key_cache", "value_cache")]
    step_inputs = [ct.TensorType(name="x", shape=(1, 1, 64), dtype=np.float32),
                   ct.TensorType(name="position", shape=(1,), dtype=np.int32)]
    for precision in PRECISIONS:
        yield f"KeyValueCacheStep-{precision}-ios18", lambda p=precision: convert(
            traced_step, step_inputs, [ct.TensorType(name="y", dtype=np.float32)], p, "ios18", states)

    layers = TypicalLayers().eval()
    examples = (torch.rand(1, 12, 32), torch.randint(0, 50, (1, 12), dtype=torch.int32), torch.rand(1, 800))
    traced_layers = torch.jit.trace(layers, examples, check_trace=False)
    layer_inputs = [ct.TensorType(name="x", shape=(1, 12, 32), dtype=np.float32),
                    ct.TensorType(name="tokens", shape=(1, 12), dtype=np.int32),
                    ct.TensorType(name="audio", shape=(1, 800), dtype=np.float32)]
    layer_outputs = [ct.TensorType(name=n, dtype=t) for n, t in
                     (("log_probs", np.float32), ("gram", np.float32), ("spectrum", np.float32),
                      ("best", np.int32))]
    for precision in PRECISIONS:
        for target in TARGETS:
            yield f"TypicalLayers-{precision}-{target}", lambda p=precision, t=target: convert(
                traced_layers, layer_inputs, layer_outputs, p, t)

    traced_gru = torch.jit.trace(Gru().eval(), (torch.rand(1, 12, 32),))
    for precision in PRECISIONS:
        yield f"Gru-{precision}-ios17", lambda p=precision: convert(
            traced_gru, [ct.TensorType(name="x", shape=(1, 12, 32), dtype=np.float32)],
            [ct.TensorType(name="y", dtype=np.float32)], p, "ios17")

    encoder = FlexibleEncoder().eval()
    traced_encoder = torch.jit.trace(encoder, (torch.rand(1, 20, 32),))
    shapes = {
        "range": ct.Shape(shape=(1, ct.RangeDim(lower_bound=4, upper_bound=256, default=20), 32)),
        "enumerated": ct.EnumeratedShapes(shapes=[(1, 8, 32), (1, 20, 32), (1, 64, 32)], default=(1, 20, 32)),
    }
    # fp32 outputs by name: at ios15 an fp16 program may not return fp16.
    outputs = [ct.TensorType(name="y", dtype=np.float32), ct.TensorType(name="sizes", dtype=np.int32)]
    for kind, shape in shapes.items():
        for precision in PRECISIONS:
            for target in TARGETS:
                yield f"FlexibleEncoder-{kind}-{precision}-{target}", lambda s=shape, p=precision, t=target: convert(
                    traced_encoder, [ct.TensorType(name="x", shape=s, dtype=np.float32)], outputs, p, t)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    networks, output = Path(argv[1]), Path(argv[2])
    wanted = set(argv[3:])
    output.mkdir(parents=True, exist_ok=True)
    jobs = []
    for folder in sorted(p for p in networks.iterdir() if p.is_dir()):
        if wanted and folder.name not in wanted:
            continue
        for bundle in sorted(folder.glob("*.mlmodelc")):
            try:
                jobs.extend(write_network(bundle, output, folder.name))
            except Exception as error:  # a fixture the tracer cannot run: reported, the rest go on
                print(f"refused {folder.name}: trace: {type(error).__name__}: {str(error)[:300]}", flush=True)
    if not wanted or "typical" in wanted:
        jobs.extend(typical_forms())
    failed = 0
    for name, make in jobs:
        try:
            make().save(str(output / f"{name}.mlpackage"))
            print(f"wrote {name}", flush=True)
        except Exception as error:
            failed += 1
            print(f"refused {name}: {type(error).__name__}: {str(error)[:300]}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
