#!/usr/bin/env bash
# Times single activation layers over 8 x 166 x 164 values (217,792, normal
# values of spread 3) at one thread with nn-run, and the same layers with
# another build's nn-run (QV_BENCH_BASELINE) in the same rounds when given.
# Prints one line per layer: the lowest median of ROUNDS runs of REPEATS each.
#   bench/nn/activation_bench.sh BUILD_DIR [REPEATS] [ROUNDS]
set -euo pipefail
build=${1:?usage: activation_bench.sh BUILD_DIR [REPEATS] [ROUNDS]}
build=$(cd "$build" && pwd)
repeats=${2:-300}
rounds=${3:-3}
baseline=${QV_BENCH_BASELINE:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -c "
import numpy as np
np.random.seed(1)
(np.random.randn(8 * 166 * 164) * 3).astype(np.float32).tofile('$work/in.raw')"
: >"$work/net.bin"

layers=("TanH" "UnaryOp 0=16" "HardSwish 0=0.2 1=0.5" "Sigmoid" "Swish" "Mish" "ELU 0=0.5")
median() { sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' | tail -1; }
lowest() { awk -v x="$1" -v y="$2" 'BEGIN { if (y == "" || x + 0 < y + 0) print x; else print y }'; }
declare -A ours base
for round in $(seq "$rounds"); do
    for i in "${!layers[@]}"; do
        read -r type params <<<"${layers[$i]}"
        printf '7767517\n2 2\nInput data 0 1 data\n%s f 1 1 data out %s\n' "$type" "${params:-}" >"$work/net.param"
        run() { "$1" "$work/net.param" "$work/net.bin" --input "data=$work/in.raw:8x166x164" \
            --output "out=$work/out.raw" --threads 1 --repeat "$repeats" | median; }
        ours[$i]=$(lowest "$(run "$build/bin/nn-run")" "${ours[$i]:-}")
        [ -z "$baseline" ] || base[$i]=$(lowest "$(run "$baseline")" "${base[$i]:-}")
    done
done
printf '%-24s %9s %9s %9s\n' layer ours_ms base_ms base/ours
for i in "${!layers[@]}"; do
    b=${base[$i]:--}
    r=-
    [ "$b" = - ] || r=$(awk -v a="${ours[$i]}" -v b="$b" 'BEGIN { printf "%.3g", b / a }')
    printf '%-24s %9s %9s %9s\n' "${layers[$i]}" "${ours[$i]}" "$b" "$r"
done
