#!/usr/bin/env bash
# Fuzzing the two readers of untrusted model files (not part of CI):
#   artifact  decode_compiled_artifact  (bench/fuzz/fuzz_artifact.cpp)
#   ir_json   model_from_ir_json        (bench/fuzz/fuzz_ir_json.cpp)
# with libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer (every finding fatal) and the
# checked standard containers of _GLIBCXX_ASSERTIONS. Needs Debian's clang-14 and
# libclang-rt-14-dev (libFuzzer), and the core's own libraries (libtbb-dev, rapidjson-dev,
# libcbor-dev).
#
#   bash bench/fuzz/run.sh [artifact|ir_json|all] [runs]      default: all, 1000000 runs each
#   bash bench/fuzz/run.sh build                                build only
#
# The targets run one after the other at the lowest priority, one process each. The seed
# corpus is made of written models: make_seeds.cpp writes artifacts of hand-lowered runtimes
# of every layout and documents of trained models of every kind; when the installed Python
# package ($PYTHON, default python3) can lower models, its compiled artifacts are added.
# Everything goes to $FUZZ_OUT (default build/fuzz): seeds/, corpus/ (what the runs found
# worth keeping), crashes/, <target>.log.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

out="${FUZZ_OUT:-build/fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
python="${PYTHON:-python3}"
what="${1:-all}"
runs="${2:-1000000}"

command -v "$cxx" >/dev/null || {
  echo "error: $cxx not found (apt-get install clang-14 libclang-rt-14-dev)" >&2
  exit 1
}

common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS -Icore -Itests/cpp
  -fsanitize=address,undefined -w)
# Every UndefinedBehaviorSanitizer report stops the run, except the suppressed ones in
# third-party headers (tests/ubsan.supp, shared with the sanitized unit tests); reports stay
# recoverable at compile time only so that the suppressions can apply.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/ubsan.supp"
libs=(-ltbb -lcbor)

# ---- build: every core source once, then the three programs --------------------------------
mkdir -p "$out/obj" "$out/seeds/artifact" "$out/seeds/ir_json" "$out/corpus/artifact" "$out/corpus/ir_json" \
  "$out/crashes"
newest_header="$(find core tests/cpp -name '*.h' -printf '%T@\n' | sort -n | tail -1)"
stale=()
objects=()
for src in $(find core -name '*.cpp' | sort); do
  obj="$out/obj/$(echo "${src%.cpp}" | tr / _).o"
  objects+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] ||
    awk -v h="$newest_header" -v o="$(stat -c %Y "$obj")" 'BEGIN { exit !(h > o) }'; then
    stale+=("$src:$obj")
  fi
done
if [ "${#stale[@]}" -gt 0 ]; then
  echo "==> compiling ${#stale[@]} core sources with sanitizers (2 at a time)"
  printf '%s\n' "${stale[@]}" | nice -n 19 xargs -P 2 -I{} sh -c \
    'src="${1%%:*}"; obj="${1#*:}"; shift; exec "$@" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"' \
    _ {} "$cxx" "${common[@]}"
fi
for target in artifact ir_json; do
  echo "==> linking fuzz_$target"
  nice -n 19 "$cxx" "${common[@]}" -fsanitize=fuzzer "bench/fuzz/fuzz_$target.cpp" "${objects[@]}" "${libs[@]}" \
    -o "$out/fuzz_$target"
done
echo "==> linking make_seeds"
nice -n 19 "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link bench/fuzz/make_seeds.cpp "${objects[@]}" "${libs[@]}" \
  -o "$out/make_seeds"

# ---- seeds -----------------------------------------------------------------------------------
"$out/make_seeds" "$out/seeds"
"$python" - "$out/seeds" <<'EOF' || echo "==> (no artifacts from the Python package)"
import sys
import numpy as np
import kestrune

seeds = sys.argv[1]
rng = np.random.default_rng(0)
x = rng.normal(size=(300, 5))
x[rng.random(x.shape) < 0.1] = np.nan
y_cls = (np.nan_to_num(x[:, 0]) + np.nan_to_num(x[:, 1]) > 0).astype(int)
y_reg = np.nan_to_num(x[:, 0]) * 2.0 + np.nan_to_num(x[:, 2])
kinds = {
    "py_dt_classification": dict(algorithm="dt", task="classification"),
    "py_dt_oblivious": dict(algorithm="dt", task="regression", tree_type="oblivious"),
    "py_rf_classification": dict(algorithm="rf", task="classification", n_trees=3),
    "py_gbm_classification": dict(algorithm="gbm", task="classification", n_trees=3),
    "py_gbm_regression": dict(algorithm="gbm", task="regression", n_trees=3),
}
models = {}
for name, kw in kinds.items():
    y = y_cls if kw["task"] == "classification" else y_reg
    models[name] = kestrune.train(x, y, max_depth=4, **kw)
    with open(f"{seeds}/ir_json/{name}", "w") as f:
        f.write(models[name].serialize())
for name, model in models.items():
    data = model.optimize_inference().serialize_compiled()
    with open(f"{seeds}/artifact/{name}", "wb") as f:
        f.write(data)
print(f"==> {len(models)} documents and lowered models from the Python package")
EOF
[ "$what" = build ] && exit 0

# ---- runs ------------------------------------------------------------------------------------
run_target() {
  local target=$1
  echo "==> fuzz_$target: $runs runs (log: $out/$target.log)"
  # -malloc_limit_mb: one allocation beyond it is a finding (the readers reserve nothing the
  # input bytes could not hold); -timeout: one input taking longer is a finding (a hang).
  nice -n 19 "$out/fuzz_$target" "$out/corpus/$target" "$out/seeds/$target" \
    -runs="$runs" -dict="bench/fuzz/$target.dict" -malloc_limit_mb=512 -rss_limit_mb=2048 -timeout=10 \
    -max_len=131072 -print_final_stats=1 -artifact_prefix="$out/crashes/$target-" >"$out/$target.log" 2>&1 ||
    { echo "fuzz_$target stopped on a finding, see $out/$target.log and $out/crashes/"; return 1; }
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^Done' "$out/$target.log" || true
}
status=0
case "$what" in
  artifact|ir_json) run_target "$what" || status=1 ;;
  all) run_target artifact || status=1; run_target ir_json || status=1 ;;
  *) echo "usage: bash bench/fuzz/run.sh [artifact|ir_json|all|build] [runs]" >&2; exit 2 ;;
esac
exit "$status"
