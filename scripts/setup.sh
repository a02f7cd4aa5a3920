# Sourced by the project's commands: installs what building and testing need on a fresh
# Debian machine (as root, with apt-get) and makes the Python 3.13 virtual environment in
# .venv with the package installed. Safe to run again: it skips what is already there.
set -euo pipefail

VELMORAND_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$VELMORAND_ROOT/.venv"

need_debs=()
[ -f /usr/include/gtest/gtest.h ] || need_debs+=(libgtest-dev libgmock-dev)
[ -f /usr/include/fftw3.h ] || need_debs+=(libfftw3-dev)
command -v ninja >/dev/null 2>&1 || need_debs+=(ninja-build)
command -v cmake >/dev/null 2>&1 || need_debs+=(cmake)
command -v g++ >/dev/null 2>&1 || need_debs+=(g++)
if [ ${#need_debs[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing Debian packages: ${need_debs[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_debs[@]}" >/dev/null
  else
    echo "missing Debian packages (run as root or install them): ${need_debs[*]}" >&2
    exit 1
  fi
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
  "$(find_python313)" -m venv "$VENV"
fi
PY="$VENV/bin/python"
"$PY" -m pip install -q --upgrade pip
if [ -f "$VELMORAND_ROOT/requirements-dev.txt" ]; then
  "$PY" -m pip install -q -r "$VELMORAND_ROOT/requirements-dev.txt"
fi
if [ -f "$VELMORAND_ROOT/pyproject.toml" ]; then
  "$PY" -m pip install -q "$VELMORAND_ROOT"
fi
export PATH="$VENV/bin:$PATH"
