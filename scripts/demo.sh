#!/usr/bin/env bash
# Installs what the demo needs (Debian: oneTBB and build tools; pip: the
# kestrune package, NumPy, scikit-learn, polars for to_dataframe(), LightGBM as a
# reference point), then runs examples/demo.py.
# Extra arguments are passed on to the demo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/setup.sh
ks_setup_demo
ks_log "python examples/demo.py${*:+ $*}"
exec "$KS_PYTHON" examples/demo.py "$@"
