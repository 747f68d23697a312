#!/bin/sh
# SPDX-License-Identifier: MIT
# The Python module installs into a fresh virtual environment with pip and no
# package index, as the README says (built through PEP 517 with Debian's
# python3-setuptools and python3-wheel, which the environment sees), and
# works there: imported from the environment, not the source tree.
#   python_venv_test.sh PYTHON3 PYTHON_SOURCE_DIR LIBRARY
set -eu
python=$1
source_dir=$2
library=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-venv.XXXXXX")
trap 'rm -rf "$work"' EXIT

# pip builds in the folder it is given; a copy keeps the source tree clean.
cp -RL "$source_dir" "$work/src"
"$python" -m venv --system-site-packages "$work/venv"
# --use-pep517 is how newer pips build anyway; without it this pip would fall
# back to its deprecated "setup.py install", which hides a missing wheel.
PIP_NO_INDEX=1 PIP_FIND_LINKS= "$work/venv/bin/pip" install --no-index --no-build-isolation \
  --use-pep517 --disable-pip-version-check "$work/src" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; echo "FAIL: pip install"; exit 1; }
rm -rf "$work/src"

printf 'RIFF\054\000\000\000WAVEfmt \020\000\000\000\001\000\001\000\021\053\000\000\021\053\000\000\001\000\010\000data\010\000\000\000\000\001\177\200\201\376\377\100' >"$work/in.wav"
cd "$work"
ZORVANEAIFF_LIBRARY=$library "$work/venv/bin/python" - <<'PY'
import importlib.metadata
import pathlib
import sys

import zorvaneaiff

where = pathlib.Path(zorvaneaiff.__file__)
assert where.is_relative_to(pathlib.Path(sys.prefix)), where
meta = importlib.metadata.metadata("zorvaneaiff")
assert (meta["Version"], meta["License"]) == ("1.1.0", "MIT"), dict(meta)
assert (where.parent / "py.typed").exists()
zorvaneaiff.convert("in.wav", "out.aiff")
samples = pathlib.Path("out.aiff").read_bytes()[54:]
assert samples == bytes([0x80, 0x81, 0xFF, 0x00, 0x01, 0x7E, 0x7F, 0xC0]), samples
print("ok: installed into", sys.prefix, "and converted")
PY
