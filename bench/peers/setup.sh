# Sourced by scripts/bench: makes the peers' Python 3.11 environment in .venv-peers (git-ignored)
# and installs each peer of requirements.txt into it, one at a time. A peer that cannot be
# installed is written to .venv-peers/missing.tsv with pip's last error line, so the benchmark
# reports it as missing instead of dropping it. Exports PEER_PYTHON (empty when no Python 3.11
# is found). Safe to run again: once everything installed, a stamp of the pins skips the work.
PEERS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PEER_VENV=${VELMORAND_PEER_VENV:-$(cd "$PEERS_DIR/../.." && pwd)/.venv-peers}
# Only the CPU build: PyPI's torch for Linux pulls gigabytes of CUDA libraries. The local version
# tag "+cpu" matches the CPU wheel and nothing on PyPI, so without that wheel pip fails at once.
PEER_TORCH_PIN="torch==2.13.0+cpu"
PEER_PYTHON=""

find_python311() {
  local p
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/3.11.*/bin/python3.11; do
      [ -x "$p" ] && { echo "$p"; return 0; }
    done
  fi
  for p in "$HOME"/.pyenv/versions/3.11.*/bin/python3.11; do
    [ -x "$p" ] && { echo "$p"; return 0; }
  done
  command -v python3.11 2>/dev/null && return 0
  return 1
}

peer_setup() {
  local stamp_wanted python311 line name log missing
  stamp_wanted="$PEER_TORCH_PIN $(sha256sum "$PEERS_DIR/requirements.txt" | cut -d' ' -f1)"
  mkdir -p "$PEER_VENV"
  missing="$PEER_VENV/missing.tsv"
  log="$PEER_VENV/install.log"
  if [ -x "$PEER_VENV/bin/python" ] && [ "$(cat "$PEER_VENV/stamp" 2>/dev/null)" = "$stamp_wanted" ]; then
    PEER_PYTHON="$PEER_VENV/bin/python"
    return 0
  fi
  if ! "$PEER_VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
    if ! python311=$(find_python311); then
      echo "peers: no Python 3.11 found; every peer will be reported missing" >&2
      printf 'all\tno Python 3.11 interpreter on this machine\n' >"$missing"
      return 0
    fi
    "$python311" -m venv --clear "$PEER_VENV"
  fi
  PEER_PYTHON="$PEER_VENV/bin/python"
  echo "peers: installing into $PEER_VENV (log: $log)" >&2
  : >"$missing"
  : >"$log"
  "$PEER_PYTHON" -m pip install -q --upgrade pip >>"$log" 2>&1 || true
  printf '%s\n' "$PEER_TORCH_PIN" >"$PEER_VENV/constraints.txt"
  if ! "$PEER_PYTHON" -m pip install -q "$PEER_TORCH_PIN" >>"$log" 2>&1; then
    printf 'torch\t%s\n' "$(grep -E 'ERROR' "$log" | tail -n 1)" >>"$missing"
  fi
  while IFS= read -r line; do
    line=${line%%#*}
    line=$(echo "$line" | xargs)
    [ -n "$line" ] || continue
    name=${line%%[=<>!~ ]*}
    # The constraint keeps pip from replacing the CPU torch (or fetching a CUDA one) for nnAudio.
    if ! "$PEER_PYTHON" -m pip install -q -c "$PEER_VENV/constraints.txt" "$line" >>"$log" 2>&1; then
      printf '%s\t%s\n' "$name" "$(grep -E 'ERROR' "$log" | tail -n 1)" >>"$missing"
      echo "peers: $name could not be installed (see $log)" >&2
    fi
  done <"$PEERS_DIR/requirements.txt"
  if [ ! -s "$missing" ]; then
    echo "$stamp_wanted" >"$PEER_VENV/stamp"
  fi
}

peer_setup
export PEER_PYTHON
