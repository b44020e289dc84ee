"""Writes real-geometry networks as ML program packages whose weights coremltools.optimize.coreml
compressed, each with PyTorch's outputs on the same dequantised weights, for the library to match.

usage: converter_compression.py <networks-folder> <output-folder> [network ...]

<networks-folder> is what `sonmark-real-geometry` writes. For each network and target (ios16,
ios18) the network is converted at fp32 compute precision and compressed in every form the target
allows: int8 linear quantisation per channel (and per block from ios18), 4- and 6-bit k-means
palettisation per tensor (and per grouped channel from ios18), magnitude pruning to 50 % sparsity.

The dequantised weights are what coremltools itself decompresses: each constexpr op of the
compressed program is materialised (its value inference), put back into the network in place of
the weight it replaced (found by its value in the uncompressed program, as it is or transposed),
and the network runs eagerly in PyTorch on fixed random inputs.

Writes <output-folder>/cases.txt (one case folder a line) and in each case folder model.mlpackage,
io.txt (lines "input|output <name> <float32|int32> <d0>x<d1>...") and <input|output>-<name>.bin
(the values, little-endian, in row-major order).
"""

import multiprocessing
import os
import re
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import converter_census as census  # noqa: E402  (FixtureNetwork and the unsafe_chunk conversion)

import coremltools as ct  # noqa: E402
import coremltools.optimize.coreml as cto  # noqa: E402

# Conv stacks (speaker embedding, VAD with its LSTM) and a decoder, small enough that k-means
# palettisation of every form takes minutes; the Parakeet encoder and decoder (millions of
# weights a tensor) can be named on the command line.
NETWORKS = ["SpeakerEmbedding", "SileroVad", "PocketTtsFlowDecoder"]
SUFFIX = re.compile(r"_(palettized|quantized|sparsified)$")


def forms(target):
    quantize, palettize, prune = cto.linear_quantize_weights, cto.palettize_weights, cto.prune_weights
    yield "int8-per-channel", quantize, cto.OpLinearQuantizerConfig(mode="linear_symmetric", granularity="per_channel")
    if target == "ios18":
        yield "int8-per-block", quantize, cto.OpLinearQuantizerConfig(mode="linear", granularity="per_block",
                                                                      block_size=32)
    for bits in (4, 6):
        yield f"lut{bits}-per-tensor", palettize, cto.OpPalettizerConfig(nbits=bits, mode="kmeans")
        if target == "ios18":
            yield f"lut{bits}-grouped-channel", palettize, cto.OpPalettizerConfig(
                nbits=bits, mode="kmeans", granularity="per_grouped_channel", group_size=16)
    yield "sparse-50", prune, cto.OpMagnitudePrunerConfig(target_sparsity=0.5)


def program_ops(model):
    return list(model._mil_program.functions["main"].operations)


def dequantised_buffers(network, base, compressed):
    """The network's buffers with each compressed weight replaced by its dequantised value."""
    originals = {op.name: op.outputs[0].val for op in program_ops(base) if op.op_type == "const"}
    buffers = dict(network.named_buffers())
    replaced = {}
    count = 0
    for op in program_ops(compressed):
        if not op.op_type.startswith("constexpr_"):
            continue
        count += 1
        dense = np.asarray(op.materialized_val_inference(), dtype=np.float32)
        original = np.asarray(originals[SUFFIX.sub("", op.name)], dtype=np.float32)
        if np.array_equal(dense, original):
            continue
        placed = []
        for name, buffer in buffers.items():
            value = buffer.detach().numpy()
            if value.shape == original.shape and np.array_equal(value, original):
                placed.append((name, dense))
            elif value.ndim == 2 and value.T.shape == original.shape and np.array_equal(value.T, original):
                placed.append((name, np.ascontiguousarray(dense.T)))
        if len(placed) != 1:
            raise RuntimeError(f"{op.name}: the weight it replaces is {len(placed)} of the network's buffers")
        name, value = placed[0]
        if name in replaced and not np.array_equal(replaced[name], value):
            raise RuntimeError(f"{name} is dequantised to two different values")
        replaced[name] = value
    if count == 0:
        raise RuntimeError("the compressed program holds no compressed weight")
    return replaced, count


def write_array(path, array):
    path.write_bytes(np.ascontiguousarray(array).tobytes())


def write_case(folder, package, feature_inputs, inputs, outputs):
    folder.mkdir(parents=True, exist_ok=True)
    package.save(str(folder / "model.mlpackage"))
    lines = []
    for kind, named in (("input", zip(feature_inputs, inputs)), ("output", outputs)):
        for name, value in named:
            value = value.detach().numpy()
            value = value.astype(np.int32 if value.dtype.kind in "iu" else np.float32)
            dims = "x".join(str(d) for d in value.shape) or "1"
            lines.append(f"{kind} {name} {'int32' if value.dtype == np.int32 else 'float32'} {dims}")
            write_array(folder / f"{kind}-{name}.bin", value)
    (folder / "io.txt").write_text("\n".join(lines) + "\n")


def write_cases(networks, output, name, target, seed):
    """One network at one target in every form: the names of the cases written."""
    torch.manual_seed(seed)
    bundle = next((networks / name).glob("*.mlmodelc"))
    network = census.FixtureNetwork(bundle, (networks / name / "forward.py").read_text()).eval()
    inputs = tuple(census.example(feature) for feature in network.inputs)
    with torch.no_grad():
        traced = torch.jit.trace(network, inputs, check_trace=False, strict=False)
    tensor_types = [ct.TensorType(name=f["name"], shape=f["shape"], dtype=census.NUMPY_TYPES[f["dataType"]])
                    for f in network.inputs]
    names = [f["name"] for f in network.inputs]
    base = census.convert(traced, tensor_types, [ct.TensorType(name=o) for o in network.outputs], "fp32", target)
    cases = []
    for form, compress, config in forms(target):
        case = f"{name}-{target}-{form}"
        compressed = compress(base, cto.OptimizationConfig(global_config=config))
        replaced, count = dequantised_buffers(network, base, compressed)
        saved = {n: b.clone() for n, b in network.named_buffers()}
        with torch.no_grad():
            for buffer_name, value in replaced.items():
                network.get_buffer(buffer_name).copy_(torch.from_numpy(value))
            outputs = network(*inputs)
            for buffer_name, value in saved.items():
                network.get_buffer(buffer_name).copy_(value)
        write_case(output / case, compressed, names, inputs, zip(network.outputs, outputs))
        cases.append(case)
        print(f"wrote {case}: {count} compressed weights, {len(replaced)} of them changed", flush=True)
    return cases


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    networks, output = Path(argv[1]), Path(argv[2])
    output.mkdir(parents=True, exist_ok=True)
    names = argv[3:] or NETWORKS
    # Palettisation's k-means dominates: the (network, target) pairs run in a few processes of
    # their own (each holds about 1 GB), ios18's larger set of forms first.
    jobs = [(name, target, seed) for target in ("ios18", "ios16") for seed, name in enumerate(names)]
    workers = int(os.environ.get("SONMARK_CONVERTER_JOBS", "3"))
    with ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        futures = {job: pool.submit(write_cases, networks, output, *job) for job in jobs}
        cases = {job: future.result() for job, future in futures.items()}
    ordered = [case for name in names for target in ("ios16", "ios18") for (n, t, _), written in cases.items()
               if n == name and t == target for case in written]
    (output / "cases.txt").write_text("\n".join(ordered) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
