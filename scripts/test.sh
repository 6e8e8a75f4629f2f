#!/usr/bin/env bash
# Installs what the tests need, builds and runs the C++ unit tests (GoogleTest
# via CTest), then installs the package with `pip install .` and runs the
# Python tests. Both suites always run (the Python one unless the package
# fails to build); the exit status is non-zero if anything fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/setup.sh
ks_setup_test_deps

jobs="$(nproc 2>/dev/null || echo 2)"
failed=()

# --- C++ unit tests --------------------------------------------------------
cpp_build="$KS_BUILD_ROOT/cpp-tests"
generator=()
# The generator can only be chosen when the build directory is configured
# for the first time.
if [ ! -f "$cpp_build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
ks_log "C++ unit tests: configure and build in $cpp_build"
if cmake -S . -B "$cpp_build" "${generator[@]}" --log-level=WARNING \
  -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_TESTS=ON -DKESTRUNE_BUILD_PYTHON=OFF; then
  if cmake --build "$cpp_build" --parallel "$jobs"; then
    if compgen -G "tests/cpp/test_*.cpp" >/dev/null; then
      ks_log "ctest"
      # --no-tests=error: test sources exist, so an empty test list is a build fault.
      ctest --test-dir "$cpp_build" --output-on-failure --no-tests=error -j "$jobs" ||
        failed+=("C++ unit tests")
    else
      ks_log "no C++ test sources under tests/cpp; skipping ctest"
    fi
  else
    failed+=("C++ build")
  fi
else
  failed+=("CMake configure")
fi

# --- Python tests ----------------------------------------------------------
if ks_install_package; then
  ks_log "python -m pytest tests/python -q"
  set +e
  "$KS_PYTHON" -m pytest tests/python -q
  status=$?
  set -e
  case "$status" in
    0) ;;
    5) ks_log "pytest collected no tests" ;;
    *) failed+=("Python tests (pytest exit $status)") ;;
  esac
else
  failed+=("pip install . (Python tests not run)")
fi

if [ "${#failed[@]}" -ne 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
ks_log "all tests passed"
