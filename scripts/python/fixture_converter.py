"""Writes the converter form of the test fixtures: Apple's converter (coremltools) makes an ML
program package of each fixture network, from the same computation and weights as its TorchScript
form, with the options the hub's bundles are written with.

A server on stdin/stdout, one JSON object a line each way, so that a test process imports
coremltools once for all its fixtures. A request:

  {"torchscript": "<model.pt>", "source": "<the fixture's TorchScript source>",
   "inputs":  [{"name", "dtype", "shape", "enumerated": [[...]], "ranges": [[lo, hi], ...]}],
   "outputs": [{"name", "dtype", "optional"}], "states": [{"name", "dtype", "shape"}],
   "precision": "fp32" | "fp16", "metadata": {...}, "package": "<out.mlpackage>"}

answered by {"ok": true, "target": "ios15".."ios18"} or {"error": "..."}. The weights are the
TorchScript file's buffers. Its source runs as eager PyTorch and is traced with example inputs,
as a PyTorch model is traced for the converter; reading an input's values into Python (a branch
or a loop decided by data) is refused, since a trace would freeze it. States become registered
fp16 buffers updated in place (coremltools' `ct.StateType`, which needs fp16 and iOS 18).
"""

import json
import math
import sys
import traceback
import typing
import warnings

# The answers go to the real stdout alone; whatever the libraries print goes to stderr.
ANSWERS, sys.stdout = sys.stdout, sys.stderr

import numpy as np  # noqa: E402
import torch  # noqa: E402

import coremltools as ct  # noqa: E402

DTYPES = {
    "float32": (torch.float32, np.float32),
    "float16": (torch.float16, np.float16),
    "float64": (torch.float64, np.float64),
    "int32": (torch.int32, np.int32),
}


class _Torch:
    """`torch` as TorchScript source sees it: its aten builtins (torch.reflection_pad1d, ...) too."""

    def __getattr__(self, name):
        if hasattr(torch, name):
            return getattr(torch, name)
        return getattr(torch.ops.aten, name)


def _fixture_module(source, buffers):
    namespace = {
        "torch": _Torch(), "math": math, "Tensor": torch.Tensor, "Dict": typing.Dict, "List": typing.List,
        "Tuple": typing.Tuple, "Optional": typing.Optional, "annotate": lambda _type, value: value,
    }
    exec(compile(source, "<fixture>", "exec"), namespace)
    methods = {name: value for name, value in namespace.items()
               if callable(value) and getattr(value, "__code__", None) is not None
               and value.__code__.co_filename == "<fixture>"}

    class Fixture(torch.nn.Module):
        pass

    for name, function in methods.items():
        setattr(Fixture, name, function)
    module = Fixture()
    for name, tensor in buffers.items():
        module.register_buffer(name, tensor)
    return module


class _Entry(torch.nn.Module):
    """Positional inputs in the description's order, outputs as a tuple, states as buffers."""

    def __init__(self, fixture, inputs, outputs, states):
        super().__init__()
        self.fixture = fixture
        self.input_names = [entry["name"] for entry in inputs]
        self.output_names = [entry["name"] for entry in outputs]
        self.optional = {entry["name"] for entry in outputs if entry.get("optional")}
        self.states = states
        self.given_back = None
        # Each state is a buffer of its own name, which the converter gives the package's state.
        for state in states:
            self.register_buffer(state["name"], torch.zeros(state["shape"], dtype=torch.float16))

    def forward(self, *arguments):
        values = dict(zip(self.input_names, arguments))
        for state in self.states:
            values[state["name"]] = getattr(self, state["name"]).to(DTYPES[state["dtype"]][0])
        results = self.fixture.forward(values)
        for state in self.states:
            getattr(self, state["name"])[:] = results[state["name"]].to(torch.float16)
        if self.given_back is None:
            # An optional output the network never gives: the package does not give it either.
            absent = [name for name in self.output_names if name not in results and name not in self.optional]
            if absent:
                raise ValueError(f"the network gives no output {absent[0]}")
            self.output_names = [name for name in self.output_names if name in results]
        outputs = tuple(results[name] for name in self.output_names)
        if self.given_back is None:
            # An input given back as it is (or cloned, which the converter drops) would make the
            # converter name one value twice: found on an eager run, made a product with one.
            # Given back under its own name it stays that input, as a program returns it.
            inputs = dict(zip(self.input_names, arguments))
            self.given_back = {index for index, value in enumerate(outputs)
                               if value is not inputs.get(self.output_names[index])
                               and any(value.shape == argument.shape and value.dtype == argument.dtype
                                       and torch.equal(value, argument) for argument in arguments)}
            return outputs
        return tuple(value * 1 if index in self.given_back else value for index, value in enumerate(outputs))


def _example(entry):
    torch_type, _ = DTYPES[entry["dtype"]]
    if torch_type.is_floating_point:
        return torch.rand(entry["shape"]).to(torch_type)
    return torch.zeros(entry["shape"], dtype=torch_type)


def _input_type(entry):
    _, numpy_type = DTYPES[entry["dtype"]]
    shape = entry["shape"]
    if entry.get("enumerated"):
        shape = ct.EnumeratedShapes(shapes=entry["enumerated"], default=entry["shape"])
    elif entry.get("ranges"):
        # The converter needs an upper bound; an open range gets a generous finite one.
        shape = ct.Shape([size if low == high else ct.RangeDim(low, high if high > 0 else max(4 * size, 65536), size)
                          for size, (low, high) in zip(entry["shape"], entry["ranges"])])
    return ct.TensorType(name=entry["name"], shape=shape, dtype=numpy_type)


def _target(request):
    if request["states"]:
        return "ios18", ct.target.iOS18
    declared = [entry["dtype"] for entry in request["inputs"] + request["outputs"]]
    if "float16" in declared:
        return "ios16", ct.target.iOS16
    return "ios15", ct.target.iOS15


def _reopen_input_ranges(model, inputs):
    """The finite bound given to the converter for an open range is not the contract's: the
    package's description leaves the range open, as the bundle's author wrote it."""
    declared = {entry["name"]: entry for entry in inputs}
    for feature in model._spec.description.input:
        entry = declared.get(feature.name)
        if entry is None or entry.get("enumerated") or not entry.get("ranges"):
            continue
        for size_range, (_, high) in zip(feature.type.multiArrayType.shapeRange.sizeRanges, entry["ranges"]):
            if high <= 0:
                size_range.upperBound = -1


def _describe_open_outputs(model, outputs):
    """An output whose size follows a flexible input is written without a shape; it gets the
    contract's default shape and flexibility, as the bundle's author describes it."""
    proto = model._spec
    declared = {entry["name"]: entry for entry in outputs}
    for output in proto.description.output:
        entry = declared.get(output.name)
        array = output.type.multiArrayType
        if entry is None or "shape" not in entry or len(array.shape) > 0:
            continue
        array.shape.extend(entry["shape"])
        if entry.get("enumerated"):
            for shape in entry["enumerated"]:
                array.enumeratedShapes.shapes.add().shape.extend(shape)
        elif entry.get("ranges"):
            for low, high in entry["ranges"]:
                size_range = array.shapeRange.sizeRanges.add()
                size_range.lowerBound = low
                size_range.upperBound = high


def convert(request):
    for entry in request["inputs"] + request["outputs"] + request["states"]:
        if entry["dtype"] not in DTYPES:
            raise ValueError(f"feature {entry['name']} is a {entry['dtype']}, which an ML program does not take")
    loaded = torch.jit.load(request["torchscript"], map_location="cpu")
    buffers = {name: tensor.detach().clone() for name, tensor in loaded.named_buffers()}
    entry = _Entry(_fixture_module(request["source"], buffers), request["inputs"], request["outputs"],
                   request["states"]).eval()
    examples = tuple(_example(feature) for feature in request["inputs"])
    with torch.no_grad():
        entry(*examples)
    for state in request["states"]:
        getattr(entry, state["name"]).zero_()
    with warnings.catch_warnings():
        # The later filter comes first: reading a value into Python is an error, other notes are not.
        warnings.filterwarnings("ignore", category=torch.jit.TracerWarning)
        warnings.filterwarnings("error", message="Converting a tensor to a Python", category=torch.jit.TracerWarning)
        try:
            with torch.no_grad():
                traced = torch.jit.trace(entry, examples, check_trace=False, strict=False)
        except (SystemError, torch.jit.TracerWarning) as error:
            cause = error if isinstance(error, torch.jit.TracerWarning) else error.__cause__
            if not isinstance(cause, torch.jit.TracerWarning):
                raise
            raise ValueError("the network reads a tensor's value into Python, which a trace would freeze: "
                             + str(cause).split(".")[0]) from None
    name, target = _target(request)
    outputs = []
    for feature in request["outputs"]:
        if feature["name"] not in entry.output_names:
            continue
        dtype = DTYPES[feature["dtype"]][1] if target >= ct.target.iOS16 else None
        outputs.append(ct.TensorType(name=feature["name"], dtype=dtype))
    states = [ct.StateType(wrapped_type=ct.TensorType(shape=state["shape"], dtype=np.float16),
                           name=state["name"]) for state in request["states"]]
    options = {}
    if states:
        options["states"] = states
    model = ct.convert(traced, source="pytorch", convert_to="mlprogram",
                       inputs=[_input_type(feature) for feature in request["inputs"]], outputs=outputs,
                       compute_precision=ct.precision.FLOAT16 if request["precision"] == "fp16"
                       else ct.precision.FLOAT32,
                       minimum_deployment_target=target, **options)
    _reopen_input_ranges(model, request["inputs"])
    _describe_open_outputs(model, request["outputs"])
    for key, value in request.get("metadata", {}).items():
        model.user_defined_metadata[key] = value
    model.save(request["package"])
    return {"ok": True, "target": name}


def main():
    warnings.simplefilter("ignore")
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = convert(json.loads(line))
        except Exception as error:  # every failure goes back to the test that asked
            answer = {"error": f"{type(error).__name__}: {error}", "trace": traceback.format_exc()}
        ANSWERS.write(json.dumps(answer) + "\n")
        ANSWERS.flush()


if __name__ == "__main__":
    main()
