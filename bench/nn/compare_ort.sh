#!/bin/sh
# Times the runtime (nn_bench) and ONNX Runtime on the same two networks in
# one run, interleaved, and prints the ratio runtime / ONNX Runtime. Each
# side's figure is the lowest of ROUNDS medians of REPEATS runs, so that a
# burst of load on a shared machine hits both sides alike.
#   bench/nn/compare_ort.sh BUILD_DIR [REPEATS] [ROUNDS]
# Needs node; installs onnxruntime-node into a temporary folder unless
# ORT_NODE_DIR already holds it.
set -eu
build=${1:?usage: compare_ort.sh BUILD_DIR [REPEATS] [ROUNDS]}
repeats=${2:-30}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
peer=${QV_BENCH_DIR:-$here/../../../shared/bench}
if [ -z "${ORT_NODE_DIR:-}" ] || [ ! -d "$ORT_NODE_DIR/node_modules/onnxruntime-node" ]; then
    ORT_NODE_DIR=$(mktemp -d)
    trap 'rm -rf "$ORT_NODE_DIR"' EXIT
    (cd "$ORT_NODE_DIR" && ONNXRUNTIME_NODE_INSTALL=skip npm install --silent --prefix "$ORT_NODE_DIR" onnxruntime-node@1.31.1 >/dev/null)
fi
export ORT_NODE_DIR

median() { sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p'; }

printf '%-28s %7s %10s %10s %7s\n' network threads nn_ms ort_ms ratio
for threads in 1 4; do
    for net in mnet mfn; do
        if [ $net = mnet ]; then
            name=retinaface_mnet025_640x480; onnx=mnet25_480x640.onnx; shape=3x480x640
        else
            name=mobilefacenet_112x112; onnx=mobilefacenet_112.onnx; shape=3x112x112
        fi
        ours=; theirs=
        for round in $(seq "$rounds"); do
            a=$("$build/bin/nn_bench" "$repeats" "$threads" | grep "^$name " | median)
            b=$(node "$peer/ort_time.js" "$peer/$onnx" data "$shape" "$threads" 5 "$repeats" | median)
            ours=$(awk -v x="$a" -v y="$ours" 'BEGIN { print (y == "" || x < y) ? x : y }')
            theirs=$(awk -v x="$b" -v y="$theirs" 'BEGIN { print (y == "" || x < y) ? x : y }')
        done
        ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
        printf '%-28s %7s %10s %10s %7s\n' "$name" "$threads" "$ours" "$theirs" "$ratio"
    done
done
