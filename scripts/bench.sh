#!/usr/bin/env bash
# Installs what the benchmarks need (the kestrune package, NumPy,
# scikit-learn, LightGBM), then runs bench/bench_single_tree.py.
# Arguments are passed on, e.g. `bash scripts/bench.sh --quick`.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/setup.sh
ks_setup_bench
ks_log "python bench/bench_single_tree.py${*:+ $*}"
exec "$KS_PYTHON" bench/bench_single_tree.py "$@"
