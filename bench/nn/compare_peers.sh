#!/usr/bin/env bash
# Times nn-run on every network under the models folder against ONNX
# Runtime on the two networks it has, against another build's nn-run
# (QV_BENCH_BASELINE) and against a peer runtime's runner taking nn-run's
# command line (PEER, run with --exact), the last two when given, at 1 and 4
# threads. Runs are interleaved (every runtime once per network and thread
# count in each round); each figure is the lowest of ROUNDS medians of
# REPEATS runs, so a burst of load on the shared machine hits all sides
# alike. Prints one line per network and thread count with the ratios
# ours/peer, ours/ORT and ours/base ("-" where a side is missing), then
# their geometric means.
#   bench/nn/compare_peers.sh BUILD_DIR [REPEATS] [ROUNDS] [PEER]
# Environment: QV_MODELS_DIR (default ../shared/models), QV_BENCH_DIR (the
# ONNX Runtime files, default ../shared/bench), QV_BENCH_THREADS (default "1 4"),
# QV_BENCH_ONLY (a substring: only networks whose label contains it),
# QV_BENCH_BASELINE (another build's nn-run, timed in the same rounds: the
# column ours/base compares a change with what it replaces),
# ORT_NODE_DIR (a folder holding onnxruntime-node; installed into a temporary
# folder when missing, skipped when npm is unavailable),
# QV_BENCH_LAYERS (a ratio: after the table, every network whose ours/peer,
# or without a peer ours/base, is above it at a thread count gets a per-layer
# comparison with that side, layer_costs.py).
set -euo pipefail
build=${1:?usage: compare_peers.sh BUILD_DIR [REPEATS] [ROUNDS] [PEER]}
build=$(cd "$build" && pwd)
repeats=${2:-20}
rounds=${3:-3}
peer_run=${4:-}
if [ -n "$peer_run" ]; then
    [ -x "$peer_run" ] || { echo "peer runner $peer_run is not an executable" >&2; exit 1; }
    peer_run=$(cd "$(dirname "$peer_run")" && pwd)/$(basename "$peer_run")
else
    echo "no peer runner given: the peer column is left empty" >&2
fi
here=$(cd "$(dirname "$0")" && pwd)
models=${QV_MODELS_DIR:-$here/../../../shared/models}
ort_dir=${QV_BENCH_DIR:-$here/../../../shared/bench}
thread_counts=${QV_BENCH_THREADS:-1 4}
only=${QV_BENCH_ONLY:-}
python=/usr/bin/python3

work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

ort=1
if [ -z "${ORT_NODE_DIR:-}" ] || [ ! -d "$ORT_NODE_DIR/node_modules/onnxruntime-node" ]; then
    ORT_NODE_DIR=$work/ort
    mkdir -p "$ORT_NODE_DIR"
    (cd "$ORT_NODE_DIR" && ONNXRUNTIME_NODE_INSTALL=skip npm install --silent --prefix "$ORT_NODE_DIR" \
        onnxruntime-node@1.31.1 >/dev/null 2>&1) || { echo "onnxruntime-node not available: ORT column left empty" >&2; ort=0; }
fi
export ORT_NODE_DIR

# Input shapes (CxHxW) for networks whose Input layers carry none.
default_shape() {
    case "$1" in
        mnet.25-opt/data) echo 3x480x640 ;;
        mobilefacenet/data | face_recognition_cpu_v5/data) echo 3x112x112 ;;
        nanodet_m/input.1) echo 3x320x320 ;;
        scrfd_500m-opt2/input.1) echo 3x640x640 ;;
        object_detector_cpu_v2/in0) echo 3x640x640 ;;
        *) echo "" ;;
    esac
}

# ONNX Runtime counterparts: label -> "file input shape".
ort_model() {
    case "$1" in
        mnet.25-opt) echo "mnet25_480x640.onnx data 3x480x640" ;;
        mobilefacenet) echo "mobilefacenet_112.onnx data 3x112x112" ;;
        *) echo "" ;;
    esac
}

# Writes a fixed 0..255 pattern of count float32 values (the same generator
# as the ONNX Runtime timing script, so both see the same data).
write_pattern() {  # FILE COUNT
    "$python" - "$1" "$2" <<'EOF'
import sys, numpy as np
n = int(sys.argv[2])
out = np.empty(n, np.float32)
s = 12345
for i in range(n):
    s = (s * 1103515245 + 12345) & 0xffffffff
    out[i] = (s >> 8) % 256
out.tofile(sys.argv[1])
EOF
}

# Collects every network as "label param bin": plain pairs as they are,
# archives unpacked (the parameter text ends at its NUL).
nets=()
for p in "$models"/embedded/*.param "$models"/extra/*.param "$models"/sdk/*.params; do
    [ -f "$p" ] || continue
    nets+=("$(basename "${p%.*}") $p ${p%.*}.bin")
done
for a in "$models"/sdk/*.qelvaris; do
    [ -f "$a" ] || continue
    label=$(basename "${a%.qelvaris}")
    mkdir -p "$work/$label"
    tar -xf "$a" -C "$work/$label" params.qv model.qv
    tr -d '\000' <"$work/$label/params.qv" >"$work/$label/net.param"
    nets+=("$label $work/$label/net.param $work/$label/model.qv")
done

# Per network: the runner arguments (inputs from its Input layers, outputs =
# blobs no layer reads).
declare -A args
labels=()
for entry in "${nets[@]}"; do
    read -r label param bin <<<"$entry"
    case "$label" in *"$only"*) ;; *) continue ;; esac
    a="$param $bin"
    while read -r name w h c; do
        if [ -n "$w" ]; then shape=${c}x${h}x${w}; else shape=$(default_shape "$label/$name"); fi
        if [ -z "$shape" ]; then echo "no input shape for $label/$name" >&2; exit 1; fi
        file=$work/$label.$(echo "$name" | tr -c 'A-Za-z0-9_.\n' '_').in
        write_pattern "$file" $((${shape//x/*}))
        a="$a --input $name=$file:$shape"
    done < <(awk '$1 == "Input" { w = h = c = ""; for (i = 6; i <= NF; i++) { split($i, kv, "=");
                 if (kv[1] == "0") w = kv[2]; else if (kv[1] == "1") h = kv[2]; else if (kv[1] == "2") c = kv[2] }
                 print $5, w, h, c }' "$param")
    for out in $(awk 'NR > 2 && NF >= 4 { nb = $3; nt = $4;
                      for (i = 5; i < 5 + nb; i++) used[$i] = 1;
                      for (i = 5 + nb; i < 5 + nb + nt; i++) { top[$i] = 1; order[++n] = $i } }
                      END { for (i = 1; i <= n; i++) if (!(order[i] in used)) print order[i] }' "$param"); do
        a="$a --output $out=$work/out.bin"
    done
    args[$label]=$a
    labels+=("$label")
done

median() { sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' | tail -1; }
lowest() { awk -v x="$1" -v y="$2" 'BEGIN { if (x == "") print y; else if (y == "" || x + 0 < y + 0) print x; else print y }'; }

baseline=${QV_BENCH_BASELINE:-}
declare -A ours peer_ms ort_ms base_ms
for round in $(seq "$rounds"); do
    for label in "${labels[@]}"; do
        for t in $thread_counts; do
            # shellcheck disable=SC2086
            a=$("$build/bin/nn-run" ${args[$label]} --threads "$t" --repeat "$repeats" | median)
            ours[$label/$t]=$(lowest "$a" "${ours[$label/$t]:-}")
            b=
            if [ -n "$peer_run" ]; then
                # shellcheck disable=SC2086
                b=$(env -u OMP_WAIT_POLICY "$peer_run" ${args[$label]} --threads "$t" --repeat "$repeats" --exact | median)
                peer_ms[$label/$t]=$(lowest "$b" "${peer_ms[$label/$t]:-}")
            fi
            d=
            if [ -n "$baseline" ]; then
                # shellcheck disable=SC2086
                d=$("$baseline" ${args[$label]} --threads "$t" --repeat "$repeats" | median)
                base_ms[$label/$t]=$(lowest "$d" "${base_ms[$label/$t]:-}")
            fi
            c=
            o=$(ort_model "$label")
            if [ "$ort" = 1 ] && [ -n "$o" ]; then
                read -r onnx input shape <<<"$o"
                c=$(node "$ort_dir/ort_time.js" "$ort_dir/$onnx" "$input" "$shape" "$t" 5 "$repeats" | median)
                ort_ms[$label/$t]=$(lowest "$c" "${ort_ms[$label/$t]:-}")
            fi
            echo "round $round: $label threads=$t ours=$a${b:+ peer=$b}${c:+ ort=$c}${d:+ base=$d}" >&2
        done
    done
done

printf '%-36s %7s %9s %9s %9s %9s %9s %9s\n' network threads ours_ms peer_ms ort_ms ours/peer ours/ort ours/base
for t in $thread_counts; do
    for label in "${labels[@]}"; do
        k=$label/$t
        printf '%s %s %s %s %s %s\n' "$label" "$t" "${ours[$k]}" "${peer_ms[$k]:--}" "${ort_ms[$k]:--}" "${base_ms[$k]:--}"
    done
done | awk -v counts="$thread_counts" '
    function ratio(x, y) { return y == "-" ? "-" : sprintf("%.3g", x / y) }
    { rp = ratio($3, $4); ro = ratio($3, $5); rb = ratio($3, $6)
      printf "%-36s %7s %9.2f %9s %9s %9s %9s %9s\n", $1, $2, $3, $4, $5, rp, ro, rb
      if (rp != "-") { lp[$2] += log($3 / $4); np[$2]++; if (rp + 0 > worst[$2]) { worst[$2] = rp; worst_name[$2] = $1 } }
      if (ro != "-") { lo[$2] += log($3 / $5); no[$2]++ }
      if (rb != "-") { lb[$2] += log($3 / $6); nb[$2]++; if (rb + 0 > worst_b[$2]) { worst_b[$2] = rb; worst_b_name[$2] = $1 } } }
    END { n = split(counts, ts, " ")
          for (i = 1; i <= n; i++) { t = ts[i]
              printf "geometric mean, %s thread(s):", t
              if (np[t]) printf " ours/peer %.3g over %d networks (highest %s, %s);", exp(lp[t] / np[t]), np[t], worst[t], worst_name[t]
              if (no[t]) printf " ours/ort %.3g over %d;", exp(lo[t] / no[t]), no[t]
              if (nb[t]) printf " ours/base %.3g over %d (highest %s, %s)", exp(lb[t] / nb[t]), nb[t], worst_b[t], worst_b_name[t]
              printf "\n" } }'

# Per-layer comparison of the networks that are behind the peer, or without
# one behind the baseline.
if [ -n "${QV_BENCH_LAYERS:-}" ] && { [ -n "$peer_run" ] || [ -n "$baseline" ]; }; then
    for t in $thread_counts; do
        for label in "${labels[@]}"; do
            k=$label/$t
            if [ -n "$peer_run" ]; then
                other=$peer_run other_ms=${peer_ms[$k]} flags=(--peer-flag=--exact)
            else
                other=$baseline other_ms=${base_ms[$k]} flags=()
            fi
            awk -v a="${ours[$k]}" -v b="$other_ms" -v r="$QV_BENCH_LAYERS" 'BEGIN { exit !(a / b > r) }' || continue
            echo
            # shellcheck disable=SC2086
            "$python" "$here/layer_costs.py" "$build/bin/nn-run" ${args[$label]%% --output *} --peer "$other" \
                --threads "$t" --repeats "$repeats" --rounds "$rounds" "${flags[@]}" --label "$label"
        done
    done
fi
