#!/usr/bin/env bash
# Installs what the tests need, builds and runs the C++ unit tests (GoogleTest
# via CTest), then installs the package with `pip install .` and runs the
# Python tests, and last builds the C++ unit tests again with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs them. Every stage always runs (the
# Python tests unless the package fails to build); the exit status is non-zero
# if anything fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/setup.sh
ks_setup_test_deps

jobs="$(nproc 2>/dev/null || echo 2)"
failed=()

# run_cpp_suites LABEL BUILD_DIR [CMAKE_ARG...]: configure and build the GoogleTest suites
# in BUILD_DIR and run them with CTest; a failure is recorded under LABEL.
run_cpp_suites() {
  local label=$1 build=$2 generator=()
  shift 2
  # The generator can only be chosen when the build directory is configured for the first
  # time.
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  ks_log "$label: configure and build in $build"
  if ! cmake -S . -B "$build" "${generator[@]}" --log-level=WARNING \
    -DKESTRUNE_BUILD_TESTS=ON -DKESTRUNE_BUILD_PYTHON=OFF "$@"; then
    failed+=("$label (CMake configure)")
    return
  fi
  if ! cmake --build "$build" --parallel "$jobs"; then
    failed+=("$label (build)")
    return
  fi
  ks_log "$label: ctest"
  # --no-tests=error: test sources exist, so an empty test list is a build fault.
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" || failed+=("$label")
}

have_cpp_tests=0
if compgen -G "tests/cpp/test_*.cpp" >/dev/null; then
  have_cpp_tests=1
else
  ks_log "no C++ test sources under tests/cpp; skipping the C++ unit tests"
fi

# --- C++ unit tests --------------------------------------------------------
if [ "$have_cpp_tests" -eq 1 ]; then
  run_cpp_suites "C++ unit tests" "$KS_BUILD_ROOT/cpp-tests" -DCMAKE_BUILD_TYPE=Release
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

# --- C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer ---
# The same suites built a second time with -DKESTRUNE_SANITIZE=ON; the first report fails
# the test (see CMakeLists.txt). clang++-14 compiles them in about half the time g++ takes;
# g++ is the fallback where clang++-14 is absent.
if [ "$have_cpp_tests" -eq 1 ]; then
  sanitizer_compiler=()
  if command -v clang++-14 >/dev/null 2>&1; then
    sanitizer_compiler=(-DCMAKE_CXX_COMPILER=clang++-14)
  else
    ks_warn "clang++-14 not found; the sanitized build uses the default compiler (slower)"
  fi
  sanitizer_start=$SECONDS
  run_cpp_suites "C++ unit tests (sanitized)" "$KS_BUILD_ROOT/cpp-tests-sanitized" \
    "${sanitizer_compiler[@]}" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_SANITIZE=ON
  ks_log "sanitized C++ unit tests took $((SECONDS - sanitizer_start)) s"
fi

if [ "${#failed[@]}" -ne 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
ks_log "all tests passed"
