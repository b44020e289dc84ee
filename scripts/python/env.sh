#!/usr/bin/env bash
# Makes the one Python environment of the project's tools (the converter form of the fixtures, the
# exporters of public checkpoints, the acceptance script) from requirements.txt, and prints its
# interpreter's path. The library and the programs never use it.
#
# The environment lives outside the clone, named by the requirements' digest, so that a second run
# on the same machine installs nothing and a changed pin makes a new one:
#   ${SONMARK_PYTHON_ENV_ROOT:-${XDG_CACHE_HOME:-~/.cache}/sonmark}/python-<digest>
# Needs python3 with venv (Debian's python3-venv) and a reachable PyPI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
requirements="$here/requirements.txt"
digest=$( (cat "$requirements"; python3 -c 'import sys; print(sys.version_info[:2])') | sha256sum | cut -c1-16)
root=${SONMARK_PYTHON_ENV_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/sonmark}
env="$root/python-$digest"
if [ ! -f "$env/.complete" ]; then
  rm -rf "$env"
  mkdir -p "$root"
  python3 -m venv "$env" >&2
  "$env/bin/python" -m pip install --quiet --no-input -r "$requirements" >&2
  touch "$env/.complete"
fi
echo "$env/bin/python"
