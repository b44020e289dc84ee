"""The library against ONNX Runtime on the same encoders, beside other work.

The library's driver writes each encoder as a TorchScript bundle (the computation and its
weights); this script rebuilds the same computation in PyTorch from that module's own weights,
checks it against the TorchScript module, and exports it to ONNX. Both sides load before this
script's busy processes start (the library measures its form choice then); then, for each thread setting, each load (idle, then beside N busy processes that this
script starts and stops by pid), the two sides take turns, one prediction each per round, the
first side alternating from round to round. The library runs in its own process
(OnnxRuntimeComparisonDriver serve), ONNX Runtime in this one. With --mlprogram the library also
runs each encoder as a compiled ML program, as a third side.

Prints figures only: a slow figure never fails the run; a crash, or outputs that differ, does.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnxruntime as ort
import torch
import torch.nn.functional as F

# A busy loop in a process of its own, as other programs on a user's machine: it leaves by
# itself once its parent is gone, should this script die before stopping it.
BUSY_LOOP = """
import os
parent = os.getppid()
while os.getppid() == parent:
    for _ in range(1000000):
        pass
"""


class TransformerStack(torch.nn.Module):
    """encoderStackFixture's computation: pre-norm blocks of feed-forward, single-head attention,
    feed-forward, one set of weights for every block. Weights are kept transposed so that each
    product is one MatMul on one shared initializer."""

    def __init__(self, buffers):
        super().__init__()
        self.layers = int(buffers["layers"][0])
        self.width = buffers["w_qkv"].shape[1]
        for name in ("w_up", "w_down", "w_qkv", "w_out"):
            self.register_buffer(name + "_t", buffers[name].t().contiguous())
        for name in ("b_up", "b_down"):
            self.register_buffer(name, buffers[name].clone())

    def feed_forward(self, x):
        return torch.relu(x @ self.w_up_t + self.b_up) @ self.w_down_t + self.b_down

    def forward(self, x):
        d = self.width
        for _ in range(self.layers):
            x = x + 0.5 * self.feed_forward(F.layer_norm(x, [d]))
            q, k, v = (F.layer_norm(x, [d]) @ self.w_qkv_t).chunk(3, 2)
            scores = torch.softmax(q @ k.transpose(1, 2) * 0.03125, 2)
            x = x + (scores @ v) @ self.w_out_t
            x = x + 0.5 * self.feed_forward(F.layer_norm(x, [d]))
        return x


class ConformerStack(torch.nn.Module):
    """The driver's conformer-like computation: feed-forward half, eight-head attention,
    convolution module (pointwise, GLU, depthwise over 9 frames, folded batch norm, SiLU,
    pointwise), feed-forward half, norm; one set of weights for every block."""

    def __init__(self, buffers):
        super().__init__()
        self.layers = int(buffers["layers"][0])
        self.width = buffers["w_att"].shape[0]
        for name in ("ff_up", "ff_down", "w_qkv", "w_att", "w_pw1", "w_pw2"):
            self.register_buffer(name + "_t", buffers[name].t().contiguous())
        for name in ("ff_up_b", "ff_down_b", "b_qkv", "b_att", "b_pw1", "b_pw2", "w_dw", "b_dw", "bn_scale", "bn_shift"):
            self.register_buffer(name, buffers[name].clone())

    def feed_forward(self, x):
        h = F.silu(F.layer_norm(x, [self.width]) @ self.ff_up_t + self.ff_up_b)
        return h @ self.ff_down_t + self.ff_down_b

    def forward(self, x):
        d, frames = self.width, x.shape[1]
        for _ in range(self.layers):
            x = x + 0.5 * self.feed_forward(x)
            q, k, v = (F.layer_norm(x, [d]) @ self.w_qkv_t + self.b_qkv).chunk(3, 2)
            q, k, v = (t.reshape(1, frames, 8, d // 8).transpose(1, 2) for t in (q, k, v))
            scores = torch.softmax(q @ k.transpose(2, 3) * 0.125, 3)
            heads = (scores @ v).transpose(1, 2).reshape(1, frames, d)
            x = x + heads @ self.w_att_t + self.b_att
            a, g = (F.layer_norm(x, [d]) @ self.w_pw1_t + self.b_pw1).chunk(2, 2)
            c = F.conv1d((a * torch.sigmoid(g)).transpose(1, 2), self.w_dw, self.b_dw, 1, 4, 1, d)
            c = F.silu(c * self.bn_scale + self.bn_shift).transpose(1, 2)
            x = x + c @ self.w_pw2_t + self.b_pw2
            x = x + 0.5 * self.feed_forward(x)
            x = F.layer_norm(x, [d])
        return x


ENCODERS = {"transformer24x1024": TransformerStack, "conformer17x512": ConformerStack}
SIDES = {"library": "library", "mlprogram": "library (ML program)", "ort": "ONNX Runtime"}


def max_error(a, b):
    return float(np.max(np.abs(a - b))) / max(float(np.max(np.abs(b))), 1e-30)


def export(folder, name, bundle):
    """ONNX file of the encoder, checked against its TorchScript module and the library."""
    scripted = torch.jit.load(os.path.join(bundle, "model.pt"))
    buffers = dict(scripted.named_buffers())
    module = ENCODERS[name](buffers).eval()
    shape = [1, -1, module.width]
    features = np.fromfile(os.path.join(folder, "input.bin"), dtype=np.float32).reshape(shape)
    x = torch.from_numpy(features)
    with torch.no_grad():
        reference = scripted({"features": x})["encoded"].numpy()
        rebuilt = module(x).numpy()
    path = os.path.join(folder, name + ".onnx")
    torch.onnx.export(module, (x,), path, input_names=["features"], output_names=["encoded"],
                      opset_version=17, dynamo=False)
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    onnx_output = session.run(None, {"features": features})[0]
    library = np.fromfile(os.path.join(folder, "library-output.bin"), dtype=np.float32).reshape(reference.shape)
    errors = {"rebuilt/torchscript": max_error(rebuilt, reference),
              "onnxruntime/torchscript": max_error(onnx_output, reference),
              "library/torchscript": max_error(library, reference)}
    print(f"{name}: " + ", ".join(f"{k} {v:.1e}" for k, v in errors.items()) +
          " (largest difference over largest value)", flush=True)
    if max(errors.values()) > 1e-3:
        raise SystemExit(f"{name}: the two sides do not compute the same outputs")
    return path, features


class Library:
    """The driver process: one command and one answer a line."""

    def __init__(self, driver, cache):
        env = dict(os.environ, XDG_CACHE_HOME=cache)
        self.process = subprocess.Popen([driver, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().split()
        if not answer:
            raise SystemExit(f"the library's driver ended at '{line}'")
        if answer[0] != "ok":
            raise SystemExit(f"the library's driver failed at '{line}': {' '.join(answer[1:])}")
        return answer[1:]

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        if self.process.wait(timeout=60) != 0:
            raise SystemExit(f"the library's driver exited with {self.process.returncode}")


class Busy:
    """`count` busy processes while in scope, stopped by pid."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        self.processes = [subprocess.Popen([sys.executable, "-c", BUSY_LOOP]) for _ in range(self.count)]
        return self

    def __exit__(self, *_):
        for process in self.processes:
            os.kill(process.pid, signal.SIGKILL)
        for process in self.processes:
            process.wait()
        self.processes = []


def ort_session(path, threads):
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads  # 0: ONNX Runtime's default
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def run_ort(session, features):
    start = time.perf_counter()
    session.run(None, {"features": features})
    return time.perf_counter() - start


def summary(values):
    return min(values), statistics.median(values), max(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", required=True, help="the built OnnxRuntimeComparisonDriver")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", default="1,default,7,15", help="comma-separated counts and 'default'")
    parser.add_argument("--loads", default="0,7,15", help="busy processes beside, comma-separated")
    parser.add_argument("--encoders", default=",".join(ENCODERS))
    parser.add_argument("--settle", type=float, default=1.0, help="seconds for a new load to show")
    parser.add_argument("--mlprogram", action="store_true",
                        help="also the library on the encoders as compiled ML programs (2.4 GB of files)")
    parser.add_argument("--gap", type=float, default=0.1, help="seconds between two predictions")
    args = parser.parse_args()
    threads = [0 if t == "default" else int(t) for t in args.threads.split(",")]
    loads = [int(n) for n in args.loads.split(",")]
    encoders = args.encoders.split(",")
    started = time.monotonic()
    print(f"onnxruntime {ort.__version__}, torch {torch.__version__}, {os.cpu_count()} CPUs, "
          f"load average at start {os.getloadavg()[0]:.1f}", flush=True)

    work = tempfile.mkdtemp(prefix="sonmark-ort-compare-")
    library = None
    try:
        models = os.path.join(work, "models")
        sides = ["library"] + (["mlprogram"] if args.mlprogram else []) + ["ort"]
        written = subprocess.run([args.driver, "write", models] + (["--mlprogram"] if args.mlprogram else []) + encoders,
                                 check=True, stdout=subprocess.PIPE, text=True)
        bundles = {line.split()[0]: line.split()[1:] for line in written.stdout.splitlines()}
        print(f"bundles written after {time.monotonic() - started:.0f} s", flush=True)
        library = Library(args.driver, os.path.join(work, "cache"))
        times = {}  # (encoder, load, threads, side) -> seconds of each round
        loadavg = {}  # (encoder, load, threads) -> the machine's load average before the rounds
        for encoder in encoders:
            folder = os.path.join(models, encoder)
            onnx_path, features = export(folder, encoder, bundles[encoder][0])
            for count in threads:
                label = "default" if count == 0 else count
                library_sides = [s for s in sides if s != "ort"]
                for side in library_sides:
                    load_seconds, form = library.ask(
                        f"load {encoder}-{side} {bundles[encoder][side == 'mlprogram']} {folder}/input.bin {count}")
                    library.ask(f"run {encoder}-{side}")  # first calls, outside the rounds
                    print(f"{encoder} at {label} threads: {SIDES[side]} loads in {float(load_seconds):.2f} s, "
                          f"form {form}", flush=True)
                session = ort_session(onnx_path, count)
                run_ort(session, features)
                for busy in loads:
                    with Busy(busy):
                        time.sleep(args.settle if busy else 0)
                        loadavg[(encoder, busy, count)] = os.getloadavg()[0]
                        rounds = {side: [] for side in sides}
                        for round_index in range(args.rounds):
                            shift = round_index % len(sides)
                            for side in sides[shift:] + sides[:shift]:
                                time.sleep(args.gap)
                                if side == "ort":
                                    rounds[side].append(run_ort(session, features))
                                else:
                                    rounds[side].append(float(library.ask(f"run {encoder}-{side}")[0]))
                    for side in sides:
                        times[(encoder, busy, count, side)] = rounds[side]
                    print(f"  {'idle' if busy == 0 else f'beside {busy} busy'}: " +
                          ", ".join(f"{SIDES[side]} {statistics.median(rounds[side]) * 1e3:.0f} ms" for side in sides) +
                          f" (medians; after {time.monotonic() - started:.0f} s)", flush=True)
                for side in library_sides:
                    library.ask(f"unload {encoder}-{side}")
                del session
        print(f"all measured after {time.monotonic() - started:.0f} s", flush=True)
        report(times, loadavg, sides, encoders, loads, threads)
    finally:
        if library:
            library.close()
        shutil.rmtree(work, ignore_errors=True)
    took = time.monotonic() - started
    print(f"wall time {int(took // 60)} min {int(took % 60):02d} s, load average at end {os.getloadavg()[0]:.1f}")


def report(times, loadavg, sides, encoders, loads, threads):
    label = lambda count: "default" if count == 0 else str(count)
    load_name = lambda busy: "idle" if busy == 0 else f"{busy} busy"
    form_name = lambda side: "ML prog" if side == "mlprogram" else "TS"
    library_sides = [s for s in sides if s != "ort"]
    print()
    print("library / ONNX Runtime, per round (goal: every median at most 1.0); 'load' is this script's busy "
          "processes, 'loadavg' the machine's 1-minute load average as the rounds began")
    print(f"{'encoder':<20}{'load':<9}{'threads':>8}{'loadavg':>8}{'form':>8}{'library ms':>12}{'ORT ms':>8}"
          f"{'min':>7}{'median':>8}{'max':>7}  goal")
    met = total = 0
    for encoder in encoders:
        for busy in loads:
            for count in threads:
                onnx = times[(encoder, busy, count, "ort")]
                for side in library_sides:
                    lib = times[(encoder, busy, count, side)]
                    low, mid, high = summary([a / b for a, b in zip(lib, onnx)])
                    total += 1
                    met += mid <= 1.0
                    print(f"{encoder:<20}{load_name(busy):<9}{label(count):>8}{loadavg[(encoder, busy, count)]:>8.1f}"
                          f"{form_name(side):>8}{statistics.median(lib) * 1e3:>12.0f}"
                          f"{statistics.median(onnx) * 1e3:>8.0f}{low:>7.2f}{mid:>8.2f}{high:>7.2f}  "
                          f"{'met' if mid <= 1.0 else 'MISSED'}")
    print(f"medians at most 1.0: {met} of {total}")
    if 1 not in threads or len(threads) < 2:
        return
    print()
    print("each side's team against its own one thread under the same load, median time over median time "
          "(goal for the fixed teams: at most 1.0; '!' marks a miss)")
    print(f"{'encoder':<20}{'load':<9}{'side':<22}" + "".join(f"{label(c):>9}" for c in threads if c != 1))
    met = total = 0
    for encoder in encoders:
        for busy in loads:
            for side in sides:
                one = statistics.median(times[(encoder, busy, 1, side)])
                cells = ""
                for count in threads:
                    if count == 1:
                        continue
                    ratio = statistics.median(times[(encoder, busy, count, side)]) / one
                    missed = count > 0 and ratio > 1.0
                    if count > 0:
                        total += 1
                        met += not missed
                    cells += f"{ratio:>8.2f}" + ("!" if missed else " ")
                print(f"{encoder:<20}{load_name(busy):<9}{SIDES[side]:<22}{cells}")
    print(f"fixed teams no slower than one thread: {met} of {total}")


if __name__ == "__main__":
    main()
