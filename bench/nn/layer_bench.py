#!/usr/bin/python3
"""Times single layers in nn-run against another build's nn-run (the baseline) in the same rounds.

Each form below is written as a network of its own (an Input and the layer, with random weights), run by both
runners with the same input at the given thread count, interleaved: every form on both sides once per round. A
figure is the lowest of ROUNDS medians of REPEATS runs, so a burst of load on the shared machine hits both sides
alike. Prints one line per form: ours, baseline, and baseline / ours (above 1: ours is faster).

    layer_bench.py BUILD_DIR [--baseline NN_RUN] [--threads N] [--repeats K] [--rounds R] [--only TEXT]
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np

# label, layer line (type and parameters), input shape (CxHxW), weights (count of floats, or 0), extra nn-run flags
FORMS = [
    ("Deconvolution 4x4 s2 64->64 @14", "Deconvolution 0=64 1=4 3=2 4=1 5=1 6=65536", "64x14x14", 65536 + 64, []),
    ("Deconvolution 2x2 s2 128->64 @28", "Deconvolution 0=64 1=2 3=2 5=1 6=32768", "128x28x28", 32768 + 64, []),
    ("DeconvolutionDepthWise 4x4 s2 64 @14", "DeconvolutionDepthWise 0=64 1=4 3=2 4=1 5=1 6=1024 7=64", "64x14x14",
     1024 + 64, []),
    ("DeconvolutionDepthWise plain 4x4 s2 64 @14", "DeconvolutionDepthWise 0=64 1=4 3=2 4=1 5=1 6=1024 7=64",
     "64x14x14", 1024 + 64, ["--packing", "off"]),
    ("Flatten 512x7x7", "Flatten", "512x7x7", 0, []),
    ("Reshape 512x7x7 to flat", "Reshape 0=-1", "512x7x7", 0, []),
    ("Reshape 512x7x7 to 49x512", "Reshape 0=512 1=49", "512x7x7", 0, []),
    ("Padding reflect 2 @64x56x56", "Padding 0=2 1=2 2=2 3=2 4=2", "64x56x56", 0, []),
    ("Padding replicate 2 @64x56x56", "Padding 0=2 1=2 2=2 3=2 4=1", "64x56x56", 0, []),
    ("Padding constant 2 @64x56x56", "Padding 0=2 1=2 2=2 3=2 4=0", "64x56x56", 0, []),
    ("Pooling adaptive avg 13->6 @256", "Pooling 0=1 7=1 8=6 18=6", "256x13x13", 0, []),
    ("Pooling adaptive avg 56->7 @64", "Pooling 0=1 7=1 8=7 18=7", "64x56x56", 0, []),
    ("Pooling avg 3x3 s1 pad excluded @64x56x56", "Pooling 0=1 1=3 2=1 3=1 5=1 6=0", "64x56x56", 0, []),
    ("Pooling max 3x3 s2 pad 1 @64x112x112", "Pooling 0=0 1=3 2=2 3=1 5=1", "64x112x112", 0, []),
    ("Pooling global max @512x7x7", "Pooling 0=0 4=1", "512x7x7", 0, []),
    ("Pooling global max plain @100x28x28", "Pooling 0=0 4=1", "100x28x28", 0, ["--packing", "off"]),
    ("Interp bicubic x2 @64x28x28", "Interp 0=3 1=2.0 2=2.0", "64x28x28", 0, []),
    ("Interp bilinear x2 @64x28x28", "Interp 0=2 1=2.0 2=2.0", "64x28x28", 0, []),
    ("InnerProduct 25088->512", "InnerProduct 0=512 1=1 2=12845056", "25088", 12845056 + 512, []),
    ("Convolution 3x3 s1 64->64 @56 winograd, packing off", "Convolution 0=64 1=3 4=1 5=1 6=36864", "64x56x56",
     36864 + 64, ["--packing", "off"]),
    ("Convolution 3x3 s2 3->16 @112 (first layer)", "Convolution 0=16 1=3 3=2 4=1 5=1 6=432", "3x112x112", 432 + 16,
     []),
] + [
    # activations over 217,792 values
    (f"{line} @8x166x164", line, "8x166x164", 0, [])
    for line in ("TanH", "UnaryOp 0=16", "HardSwish 0=0.2 1=0.5", "Sigmoid", "Swish", "Mish", "ELU 0=0.5")
] + [
    # a matrix of one row (the vector's path), SAME markers, Softmax along the channels and the other hard gate
    ("InnerProduct 25088->512 one row", "InnerProduct 0=512 1=1 2=12845056", "1x25088", 12845056 + 512, []),
    ("Convolution 3x3 s1 SAME 64->64 @56 winograd, packing off", "Convolution 0=64 1=3 4=-233 5=1 6=36864",
     "64x56x56", 36864 + 64, ["--packing", "off"]),
    ("Deconvolution 4x4 s2 SAME 64->64 @14 to 28", "Deconvolution 0=64 1=4 3=2 4=-233 5=1 6=65536 20=28 21=28",
     "64x14x14", 65536 + 64, []),
    ("Softmax channels @8x166x164", "Softmax 0=0 1=1", "8x166x164", 0, []),
    ("HardSigmoid @8x166x164", "HardSigmoid 0=0.2 1=0.5", "8x166x164", 0, []),
    # a 1x1 convolution over a vector is the fully connected product (a baseline that refuses it shows no figure)
    ("Convolution 1x1 over a vector 25088->512", "Convolution 0=512 1=1 5=1 6=12845056", "25088", 12845056 + 512, []),
]


def write_form(folder, index, line, shape, weights):
    param = os.path.join(folder, f"f{index}.param")
    binary = os.path.join(folder, f"f{index}.bin")
    data = os.path.join(folder, f"f{index}.raw")
    with open(param, "w", encoding="utf-8") as f:
        f.write(f"7767517\n2 2\nInput data 0 1 data\n{line.split()[0]} layer 1 1 data out {' '.join(line.split()[1:])}\n")
    rng = np.random.default_rng(index)
    with open(binary, "wb") as f:
        if weights:
            # the weights with their float32 tag; a bias (the last values, when the layer has one) read raw
            f.write(struct.pack("<I", 0))
            rng.uniform(-0.1, 0.1, weights).astype(np.float32).tofile(f)
    count = int(np.prod([int(v) for v in shape.split("x")]))
    (rng.standard_normal(count) * 3).astype(np.float32).tofile(data)
    return param, binary, data


def median_ms(runner, param, binary, data, shape, threads, repeats, flags):
    out = subprocess.run([runner, param, binary, "--input", f"data={data}:{shape}", "--output",
                          f"out={data}.out", "--threads", str(threads), "--repeat", str(repeats)] + flags,
                         check=True, capture_output=True, text=True).stdout
    return float(re.search(r"median_ms=([0-9.]+)", out).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--baseline", default=os.environ.get("QV_BENCH_BASELINE", ""))
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    ours = os.path.join(args.build, "bin", "nn-run")
    forms = [f for f in FORMS if args.only in f[0]]
    with tempfile.TemporaryDirectory() as folder:
        files = [write_form(folder, i, line, shape, w) for i, (_, line, shape, w, _) in enumerate(forms)]
        best = {}
        for _ in range(args.rounds):
            for i, (label, _, shape, _, flags) in enumerate(forms):
                for side, runner in (("ours", ours), ("base", args.baseline)):
                    if not runner:
                        continue
                    try:
                        ms = median_ms(runner, *files[i], shape, args.threads, args.repeats, flags)
                    except subprocess.CalledProcessError as e:
                        print(f"{label}: {side} failed: {e.stderr.strip()}", file=sys.stderr)
                        continue
                    best[(i, side)] = min(ms, best.get((i, side), ms))
    load = os.getloadavg()[0]
    print(f"threads={args.threads} repeats={args.repeats} rounds={args.rounds} load={load:.1f}")
    print(f"{'form':<52} {'ours_ms':>9} {'base_ms':>9} {'base/ours':>9}")
    for i, (label, *_rest) in enumerate(forms):
        o, b = best.get((i, "ours")), best.get((i, "base"))
        ratio = f"{b / o:.3g}" if o and b else "-"
        print(f"{label:<52} {o if o is not None else '-':>9} {b if b is not None else '-':>9} {ratio:>9}")


if __name__ == "__main__":
    main()
