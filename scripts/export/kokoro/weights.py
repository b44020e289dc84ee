"""The weights of the Kokoro ONNX checkpoint, found by the graph nodes that consume them.

The export folded weight norm into constants named after the node that computed them
("/decoder/decoder/encode/Mul_output_0"), so a weight is looked up by the node that reads it and
the input slot it reads it from; the hyperparameters of a convolution (stride, padding, dilation,
groups) come from that node's attributes too.
"""
import numpy as np
import onnx
import torch
from onnx import numpy_helper


class OnnxWeights:
    def __init__(self, path):
        model = onnx.load(str(path))
        self.arrays = {init.name: numpy_helper.to_array(init) for init in model.graph.initializer}
        self.nodes = {node.name: node for node in model.graph.node}
        self.used = set()

    def node(self, name):
        if name not in self.nodes:
            raise KeyError(f"the checkpoint has no node {name}")
        return self.nodes[name]

    def input(self, node_name, slot):
        """The constant a node reads at an input slot, as a float32 tensor."""
        name = self.node(node_name).input[slot]
        if name not in self.arrays:
            raise KeyError(f"input {slot} of {node_name} ({name}) is not a constant")
        self.used.add(name)
        return torch.from_numpy(np.array(self.arrays[name], dtype=np.float32))

    def has_input(self, node_name, slot):
        node = self.node(node_name)
        return len(node.input) > slot and node.input[slot] != ""

    def named(self, name):
        self.used.add(name)
        return torch.from_numpy(np.array(self.arrays[name], dtype=np.float32))

    def attributes(self, node_name):
        return {a.name: onnx.helper.get_attribute_value(a) for a in self.node(node_name).attribute}

    def unused(self):
        """Float constants of more than a few values that no module took: a missed weight. Constants
        of one repeated value (a norm's unit scale, an LSTM's zero state) are no weights."""
        return sorted(name for name, array in self.arrays.items()
                      if name not in self.used and array.dtype == np.float32 and array.size > 32
                      and not np.all(array == array.flat[0]))


def lstm_weights(weights, node_name, direction):
    """One direction of an ONNX LSTM in PyTorch's layout and gate order.

    ONNX stores W [dirs, 4H, in], R [dirs, 4H, H] and B [dirs, 8H] = [Wb | Rb] with the gates in
    the order i, o, f, c; PyTorch wants i, f, g (= c), o.
    """
    w, r, b = (weights.input(node_name, slot)[direction] for slot in (1, 2, 3))
    hidden = r.shape[1]

    def reorder(x):
        i, o, f, c = x.split(hidden, dim=0)
        return torch.cat([i, f, c, o], dim=0)

    return reorder(w), reorder(r), reorder(b[:4 * hidden]), reorder(b[4 * hidden:])
