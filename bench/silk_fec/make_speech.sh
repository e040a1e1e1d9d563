#!/bin/sh
# Speech for bench_silk_fec, as 16 kHz mono 16-bit WAV files in the given folder:
#   continuous.wav  flite's slt, rms and awb voices with every pause taken out (sox silence)
#   pauses.wav      flite's kal16 voice and the ALSA sample recordings, pauses kept
#   quality_*.wav   one clip per flite voice and the ALSA recordings, pauses kept
# Needs flite, alsa-utils (/usr/share/sounds/alsa) and sox (scripts/deps/silk.list).
set -eu
out=${1:?usage: make_speech.sh folder}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

A="The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. It is easy to tell the depth of a well. These days a chicken leg is a rare dish."
B="Rice is often served in round bowls. The juice of lemons makes fine punch. The box was thrown beside the parked truck. The hogs were fed chopped corn and garbage."
C="Four hours of steady work faced us. A large size in stockings is hard to sell. The boy was there when the sun rose. A rod is used to catch pink salmon."
D="The source of the huge river is the clear spring. Kick the ball straight and follow through. Help the woman get back to her feet. A pot of tea helps to pass the evening."

say() {  # voice text out.wav
  flite -voice "$1" -t "$2" -o "$tmp/raw.wav"
  sox "$tmp/raw.wav" -r 16000 -c 1 -b 16 "$3"
}
say slt "$A" "$out/quality_slt.wav"
say rms "$B" "$out/quality_rms.wav"
say awb "$C" "$out/quality_awb.wav"
say kal16 "$D" "$out/quality_kal16.wav"
alsa=/usr/share/sounds/alsa
sox "$alsa/Front_Center.wav" "$alsa/Front_Left.wav" "$alsa/Front_Right.wav" \
    "$alsa/Rear_Center.wav" "$alsa/Rear_Left.wav" "$alsa/Rear_Right.wav" \
    "$alsa/Side_Left.wav" "$alsa/Side_Right.wav" -r 16000 -c 1 -b 16 "$out/quality_alsa.wav"

say slt "$B" "$tmp/c1.wav"
say rms "$C" "$tmp/c2.wav"
say awb "$D" "$tmp/c3.wav"
sox "$tmp/c1.wav" "$tmp/c2.wav" "$tmp/c3.wav" "$out/continuous.wav" silence 1 0.02 1% -1 0.02 1%
say kal16 "$A" "$tmp/p1.wav"
sox "$tmp/p1.wav" "$out/quality_alsa.wav" "$out/pauses.wav"
