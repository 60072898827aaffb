#!/usr/bin/python3
"""Per-layer cost of one network in nn-run, and beside it in another runner with the same command line (a peer
runtime's runner, or another build's nn-run) when one is given.

Neither runtime computes more than the blobs asked for need, so a layer's cost is the time of the part of the
network that ends with it less the time of the part that feeds it: both parts are run asking for the blobs at their
edge, and the difference is charged to the layer. The same measure is taken of both runtimes, interleaved: the
fastest of ROUNDS x REPEATS runs per part (the fastest, not a median: a difference of two medians swings with the
load by more than a small layer costs). Each difference also carries the change in the blobs handed out
(the layer's outputs instead of its inputs), alike on both sides; small layers are within the noise of the
measurement, so read the rows of large layers and the sums per layer type. Without --peer only nn-run is timed
and the rows come largest first.

    layer_costs.py OURS PARAM BIN --input NAME=FILE:CxHxW [...] [--peer RUNNER] [--threads N] [--repeats K]
                   [--rounds R] [--rows N] [--peer-flag FLAG ...] [--label NAME]
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile


def read_layers(param_path):
    """The layers of a parameter text as (type, name, bottoms, tops), in file order."""
    with open(param_path, encoding="utf-8", errors="replace") as f:
        lines = [line.split() for line in f.read().split("\0")[0].splitlines()]
    layers = []
    for fields in lines[2:]:
        if len(fields) < 4:
            continue
        kind, name, nb, nt = fields[0], fields[1], int(fields[2]), int(fields[3])
        layers.append((kind, name, fields[4:4 + nb], fields[4 + nb:4 + nb + nt]))
    return layers


def fastest_ms(command, env=None):
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
    found = re.findall(r"min_ms=([0-9.]+)", out)
    if not found:
        raise RuntimeError("no timing from " + " ".join(command[:1]))
    return float(found[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ours")
    parser.add_argument("param")
    parser.add_argument("bin")
    parser.add_argument("--input", action="append", required=True)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--rows", type=int, default=15, help="layers listed, largest gap first")
    parser.add_argument("--peer", help="the other runner (default: none, nn-run alone)")
    parser.add_argument("--peer-flag", action="append", default=[])
    parser.add_argument("--label", help="the network's name in the report (default: the parameter file's)")
    args = parser.parse_args()

    layers = read_layers(args.param)
    producer = {}
    for index, (_, _, _, tops) in enumerate(layers):
        for top in tops:
            producer[top] = index

    def closure(blobs):
        """The layers that the blobs need, as a sorted tuple of indices."""
        needed, stack = set(), [producer[b] for b in blobs if b in producer]
        while stack:
            i = stack.pop()
            if i in needed:
                continue
            needed.add(i)
            stack.extend(producer[b] for b in layers[i][2] if b in producer)
        return tuple(sorted(needed))

    def edge(part):
        """The blobs a part hands out: those of its layers that no layer of the part reads."""
        read = {b for i in part for b in layers[i][2]}
        return [t for i in part for t in layers[i][3] if t not in read]

    # Each layer's part and the part that feeds it; parts shared between layers are timed once.
    charged = []
    parts = {}
    for index, (kind, _, bottoms, _) in enumerate(layers):
        if kind == "Input":
            continue
        before = closure(bottoms)
        after = tuple(sorted(set(before) | {index}))
        charged.append((index, before, after))
        for part in (before, after):
            if part:
                parts.setdefault(part, edge(part))

    whole = closure(edge(tuple(range(len(layers)))))
    parts.setdefault(whole, edge(whole))

    scratch = tempfile.NamedTemporaryFile(suffix=".out")
    inputs = [a for spec in args.input for a in ("--input", spec)]
    common = [args.param, args.bin] + inputs + ["--threads", str(args.threads), "--repeat", str(args.repeats)]
    # The peer's users leave its threads' wait policy unset.
    peer_env = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
    best = {}
    for _ in range(args.rounds):
        for part, blobs in parts.items():
            outputs = [a for b in blobs for a in ("--output", b + "=" + scratch.name)]
            sides = [("ours", [args.ours], [], None)]
            if args.peer:
                sides.append(("peer", [args.peer], args.peer_flag, peer_env))
            for side, command, flags, env in sides:
                ms = fastest_ms(command + common + outputs + flags, env)
                key = (side, part)
                best[key] = min(ms, best.get(key, ms))

    def cost(side, before, after):
        if (side, after) not in best:
            return float("nan")
        return best[(side, after)] - (best[(side, before)] if before else 0.0)

    def figure(ms):
        return f"{ms:8.3f}" if ms == ms else f"{'-':>8}"

    def ratio(ours, peer):
        return f"{ours / peer:.2f}" if peer == peer and peer > 0.005 else "-"

    rows = []
    for index, before, after in charged:
        kind, name = layers[index][0], layers[index][1]
        rows.append((name, kind, cost("ours", before, after), cost("peer", before, after)))
    total_ours, total_peer = best[("ours", whole)], best.get(("peer", whole), float("nan"))
    # with a peer, the largest gaps first; alone, the largest layers
    order = (lambda r: r[3] - r[2]) if args.peer else (lambda r: -r[2])

    peer_total = f", peer {total_peer:.3f} ms" if args.peer else ""
    print(f"network {args.label or os.path.basename(args.param)} threads {args.threads}: ours {total_ours:.3f} ms"
          f"{peer_total} (whole network); {len(parts)} parts timed")
    print(f"{'layer':32} {'type':22} {'ours_ms':>8} {'peer_ms':>8} {'gap_ms':>8} {'ours/peer':>9}")
    for name, kind, ours, peer in sorted(rows, key=order)[:args.rows]:
        print(f"{name[:32]:32} {kind[:22]:22} {figure(ours)} {figure(peer)} {figure(ours - peer)} {ratio(ours, peer):>9}")
    by_kind = collections.defaultdict(lambda: [0, 0.0, 0.0])
    for _, kind, ours, peer in rows:
        entry = by_kind[kind]
        entry[0] += 1
        entry[1] += ours
        entry[2] += peer
    print(f"{'by type':32} {'layers':>22} {'ours_ms':>8} {'peer_ms':>8} {'gap_ms':>8} {'ours/peer':>9}")
    for kind, (count, ours, peer) in sorted(by_kind.items(), key=lambda kv: order((None, None, kv[1][1], kv[1][2]))):
        print(f"{kind[:32]:32} {count:22d} {figure(ours)} {figure(peer)} {figure(ours - peer)} {ratio(ours, peer):>9}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
