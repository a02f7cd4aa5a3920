# Sourced by the project's commands: checks what building and testing need and installs only
# what is missing, saying what and why: Debian packages with apt-get (as root), the Python 3.13
# virtual environment in .venv, the Python packages with pip, and velmorand itself, rebuilt
# only when its sources changed since it was last installed. When everything is present it
# runs no apt-get and no pip download and prints nothing.
#
# VELMORAND_SETUP says what the caller needs: "test" (the default: the C++ and Python tests and
# the benchmarks) or "demo" (the package with its plot extra). Sets VELMORAND_ROOT and VENV and
# puts .venv/bin first on PATH.
set -euo pipefail

VELMORAND_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$VELMORAND_ROOT/.venv"
setup_for=${VELMORAND_SETUP:-test}
case "$setup_for" in
  test | demo) ;;
  *) echo "setup: VELMORAND_SETUP must be 'test' or 'demo', got '$setup_for'" >&2; exit 2 ;;
esac

say() { echo "setup: $*" >&2; }

# Debian packages, each with the reason it is needed.
need_debs=() reasons=()
need_deb() { need_debs+=("$1"); reasons+=("$1 ($2)"); }
command -v g++ >/dev/null 2>&1 || need_deb g++ "compiles the engine"
command -v cmake >/dev/null 2>&1 || need_deb cmake "configures the engine's build"
command -v ninja >/dev/null 2>&1 || need_deb ninja-build "runs the engine's build"
if [ "$setup_for" = test ]; then
  [ -f /usr/include/gtest/gtest.h ] || need_deb libgtest-dev "GoogleTest, for the C++ tests"
  [ -f /usr/include/gmock/gmock.h ] || need_deb libgmock-dev "GoogleMock, for the C++ tests"
  [ -f /usr/include/fftw3.h ] || need_deb libfftw3-dev "FFTW, the yardstick of the FFT benchmark"
fi
if [ ${#need_debs[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    say "missing Debian packages: ${reasons[*]}"
    say "install them as root: apt-get install ${need_debs[*]}"
    exit 1
  fi
  say "installing Debian packages with apt-get: ${reasons[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_debs[@]}" >/dev/null
fi

# A Python 3.13 that really runs: pyenv's shims answer to python3.13 even when that
# version is not selected, so every candidate is tried, not just found.
find_python313() {
  local candidates=() p
  candidates+=("$(command -v python3.13 2>/dev/null || true)")
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/3.13.*/bin/python3.13; do candidates+=("$p"); done
  fi
  for p in "$HOME"/.pyenv/versions/3.13.*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
    candidates+=("$p")
  done
  for p in "${candidates[@]}"; do
    [ -n "$p" ] && [ -x "$p" ] || continue
    if "$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
      echo "$p"
      return
    fi
  done
  echo "Python 3.13 not found on PATH or through pyenv" >&2
  return 1
}

if [ ! -x "$VENV/bin/python" ]; then
  python313=$(find_python313)
  say "making the virtual environment .venv with $python313 (none there yet)"
  "$python313" -m venv "$VENV"
fi
PY="$VENV/bin/python"

# Python packages: the package's own, its build requirements (it is built without build
# isolation, so that an install needs no download once these are present) and, for the tests,
# requirements-dev.txt.
check_args=(--project "$VELMORAND_ROOT/pyproject.toml" --extra plot --build)
[ "$setup_for" = demo ] || check_args+=(-r "$VELMORAND_ROOT/requirements-dev.txt")
missing=$("$PY" "$VELMORAND_ROOT/scripts/missing_requirements.py" "${check_args[@]}")
if [ -n "$missing" ]; then
  say "installing into .venv with pip:"
  printf '%s\n' "$missing" | sed 's/^/  /; s/\t/   for /' >&2
  mapfile -t missing_reqs < <(printf '%s\n' "$missing" | cut -f1 | sort -u)
  "$PY" -m pip install -q "${missing_reqs[@]}"
fi

# velmorand itself, when it is not installed from this tree or a source changed since then.
stamp="$VENV/.velmorand-installed"
reason=""
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$VELMORAND_ROOT" ]; then
  reason="not installed from this tree yet"
elif ! "$PY" -c 'import velmorand, _velmorand, velmorand._core' >/dev/null 2>&1; then
  reason="it does not import"
else
  # Folders count too: removing or adding a file changes its folder's time.
  changed=$(cd "$VELMORAND_ROOT" && find CMakeLists.txt pyproject.toml README.md cmake src python \
    -name __pycache__ -prune -o -newer "$stamp" -print -quit 2>/dev/null)
  [ -z "$changed" ] || reason="sources changed since the last install ($changed, ...)"
fi
if [ -n "$reason" ]; then
  say "building and installing velmorand into .venv: $reason"
  # The stamp is written before the build and keeps that time, so an edit made during the
  # build counts as a change next time.
  echo "$VELMORAND_ROOT" >"$stamp.new"
  "$PY" -m pip install -q --no-build-isolation --no-deps "$VELMORAND_ROOT"
  mv "$stamp.new" "$stamp"
fi
unset reason changed missing stamp check_args
export PATH="$VENV/bin:$PATH"
