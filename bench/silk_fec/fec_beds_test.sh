#!/bin/sh
# FEC on against FEC off by PESQ-WB on speech over music and in noise made here (make_speech.sh's
# "beds" set: voices, sentences, music and noise unlike those of the sets the FEC budget was chosen
# on): under random loss at the setting, FEC on scores no more than 0.05 below FEC off on any voice,
# at every rate and setting measured. Needs BD_PESQ naming a PESQ-WB binary built outside the
# checkout (ITU-T P.862.2 reference model); skipped without it.
#   fec_beds_test.sh path/to/bench_silk_fec path/to/make_speech.sh
set -eu
bench=$1
make_speech=$2
if [ -z "${BD_PESQ:-}" ]; then
  echo "BD_PESQ names no PESQ-WB binary: skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sh "$make_speech" "$dir" beds 2>/dev/null
"$bench" "$dir" --pesq --voices --rates 16000,20000,24000 --settings 5,10,20 |
  tee "$dir/out.txt"
grep -q "FEC on within 0.05 of FEC off or above on every voice" "$dir/out.txt"
