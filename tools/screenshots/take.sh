#!/usr/bin/env bash
# Screenshots of Corvide's pages and the demo job dialog on a virtual X display, into
# build/screenshots/ (or the folder given). Needs xvfb; falls back to offscreen rendering.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build/screenshots}
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
export VANTREL_REGISTRY_DIR="$scratch/registry" XDG_RUNTIME_DIR="$scratch/run"
if command -v xvfb-run > /dev/null; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" build/bin/corvide-screens "$out"
else
  echo "take.sh: xvfb-run not found (apt-get install xvfb); rendering offscreen" >&2
  QT_QPA_PLATFORM=offscreen build/bin/corvide-screens "$out"
fi
