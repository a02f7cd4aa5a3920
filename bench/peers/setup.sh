# Sourced by scripts/bench: makes the peers' environments (git-ignored) and installs each peer
# into its own, one line of the requirements at a time:
#   .venv-peers        Python 3.13, requirements.txt (librosa 1.1 needs 3.13): PEER_PYTHON;
#   .venv-peers-torch  Python 3.11, the CPU-only torch, then requirements-torch.txt (nnAudio):
#                      PEER_TORCH_PYTHON.
# A peer that cannot be installed is written to the environment's missing.tsv with pip's last
# error line, so that the benchmark reports it as missing instead of dropping it. Each variable is
# empty when its Python is not found. Safe to run again: once an environment has everything, a
# stamp of its pins skips the work.
PEERS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PEER_VENV=${VELMORAND_PEER_VENV:-$(cd "$PEERS_DIR/../.." && pwd)/.venv-peers}
PEER_TORCH_VENV=${VELMORAND_PEER_TORCH_VENV:-$PEER_VENV-torch}
# Only the CPU build: PyPI's torch for Linux pulls gigabytes of CUDA libraries. The local version
# tag "+cpu" matches the CPU wheel and nothing on PyPI, so without that wheel pip fails at once.
PEER_TORCH_PIN="torch==2.13.0+cpu"
PEER_PYTHON=""
PEER_TORCH_PYTHON=""

# The first interpreter of version $1 (as 3.11) that really runs: pyenv's shims answer to
# pythonX.Y even when that version is not selected.
find_peer_python() {
  local version=$1 p candidates=()
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/"$version".*/bin/python"$version"; do candidates+=("$p"); done
  fi
  for p in "$HOME"/.pyenv/versions/"$version".*/bin/python"$version"; do candidates+=("$p"); done
  candidates+=("$(command -v "python$version" 2>/dev/null || true)" "/usr/bin/python$version" "/usr/local/bin/python$version")
  for p in "${candidates[@]}"; do
    [ -n "$p" ] && [ -x "$p" ] || continue
    if "$p" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" >/dev/null 2>&1; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# make_peer_env VENV VERSION REQUIREMENTS [TORCH_PIN]: prints the environment's python, or
# nothing when no interpreter of VERSION is found.
make_peer_env() {
  local venv=$1 version=$2 requirements=$3 torch_pin=${4:-} stamp_wanted base line name log missing python
  stamp_wanted="$version $torch_pin $(sha256sum "$requirements" | cut -d' ' -f1)"
  mkdir -p "$venv"
  missing="$venv/missing.tsv"
  log="$venv/install.log"
  if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/stamp" 2>/dev/null)" = "$stamp_wanted" ]; then
    echo "$venv/bin/python"
    return 0
  fi
  if ! "$venv/bin/python" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" 2>/dev/null; then
    if ! base=$(find_peer_python "$version"); then
      echo "peers: no Python $version found; the peers of $(basename "$requirements") will be reported missing" >&2
      printf 'all\tno Python %s interpreter on this machine\n' "$version" >"$missing"
      return 0
    fi
    "$base" -m venv --clear "$venv" >&2
  fi
  python="$venv/bin/python"
  echo "peers: installing $(basename "$requirements") into $venv (log: $log)" >&2
  : >"$missing"
  : >"$log"
  "$python" -m pip install -q --upgrade pip >>"$log" 2>&1 || true
  : >"$venv/constraints.txt"
  if [ -n "$torch_pin" ]; then
    printf '%s\n' "$torch_pin" >"$venv/constraints.txt"
    if ! "$python" -m pip install -q "$torch_pin" >>"$log" 2>&1; then
      printf 'torch\t%s\n' "$(grep -E 'ERROR' "$log" | tail -n 1)" >>"$missing"
    fi
  fi
  while IFS= read -r line; do
    line=${line%%#*}
    line=$(echo "$line" | xargs)
    [ -n "$line" ] || continue
    name=${line%%[=<>!~ ]*}
    # The constraint keeps pip from replacing the CPU torch (or fetching a CUDA one) for nnAudio.
    if ! "$python" -m pip install -q -c "$venv/constraints.txt" "$line" >>"$log" 2>&1; then
      printf '%s\t%s\n' "$name" "$(grep -E 'ERROR' "$log" | tail -n 1)" >>"$missing"
      echo "peers: $name could not be installed (see $log)" >&2
    fi
  done <"$requirements"
  if [ ! -s "$missing" ]; then
    echo "$stamp_wanted" >"$venv/stamp"
  fi
  echo "$python"
}

PEER_PYTHON=$(make_peer_env "$PEER_VENV" 3.13 "$PEERS_DIR/requirements.txt")
PEER_TORCH_PYTHON=$(make_peer_env "$PEER_TORCH_VENV" 3.11 "$PEERS_DIR/requirements-torch.txt" "$PEER_TORCH_PIN")
export PEER_PYTHON PEER_TORCH_PYTHON
