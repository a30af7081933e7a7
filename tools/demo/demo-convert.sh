#!/bin/sh
# Demo converter: stands for a program that prints the document to the fax driver. It
# leaves the job's fax file beside the document, as the driver's report would.
set -eu
document=$1
fax="${document%.*}.apf"
tmp="$(dirname "$document")/.demo-convert.$$"
cp "$document" "$tmp"
mv "$tmp" "$fax"
echo "demo-convert: $document -> $fax" >&2
