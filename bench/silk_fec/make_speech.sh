#!/bin/sh
# Speech for bench_silk_fec, as 16 kHz mono 16-bit WAV files in the given folder:
#   continuous.wav   flite's slt, rms and awb voices with every pause taken out (sox silence)
#   pauses.wav       flite's kal16 voice and the ALSA sample recordings, pauses kept
#   quality_alsa.wav the ALSA sample recordings (the loudness table only)
#   voice_*.wav      the voices the FEC tables score, pauses kept: flite's slt and awb, espeak-ng's
#                    American male and British female, flite's rms over sustained chords, and
#                    espeak-ng over office noise (pink hum, a fan's whirr, distant babble)
# With "alt" as second argument the voices come from other speakers and sentences (flite's rms and
# kal16, espeak-ng's Scottish and Caribbean voices, other chords and noise), to check a choice made
# on the first set.
# Needs flite, espeak-ng, alsa-utils (/usr/share/sounds/alsa) and sox (scripts/deps/silk.list).
set -eu
out=${1:?usage: make_speech.sh folder [alt]}
set_name=${2:-main}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

A="The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. It is easy to tell the depth of a well. These days a chicken leg is a rare dish."
B="Rice is often served in round bowls. The juice of lemons makes fine punch. The box was thrown beside the parked truck. The hogs were fed chopped corn and garbage."
C="Four hours of steady work faced us. A large size in stockings is hard to sell. The boy was there when the sun rose. A rod is used to catch pink salmon."
D="The source of the huge river is the clear spring. Kick the ball straight and follow through. Help the woman get back to her feet. A pot of tea helps to pass the evening."
E="Smoky fires lack flame and heat. The soft cushion broke the man's fall. The salt breeze came across from the sea. The girl at the booth sold fifty bonds."
F="The small pup gnawed a hole in the sock. The fish twisted and turned on the bent hook. Press the pants and sew a button on the vest. The swan dive was far short of perfect."
G="Hoist the load to your left shoulder. Take the winding path to reach the lake. Note closely the size of the gas tank. Wipe the grease off his dirty face."
H="The colt reared and threw the tall rider. It snowed, rained, and hailed the same morning. Read verse out loud for pleasure. Mend the coat before you go out."

say() {  # voice text out.wav
  flite -voice "$1" -t "$2" -o "$tmp/raw.wav"
  sox "$tmp/raw.wav" -r 16000 -c 1 -b 16 "$3"
}
speak() {  # espeak-ng voice text out.wav, peaks at -3 dB as flite's
  espeak-ng -v "$1" -s 165 -w "$tmp/raw.wav" "$2"
  sox "$tmp/raw.wav" -r 16000 -c 1 -b 16 "$3" norm -3
}
# Four sustained chords of triangle waves, 2.4 s each, looped to the length of the speech and mixed
# 16 dB below it.
over_chords() {  # speech.wav out.wav chord1 chord2 chord3 chord4 (each "n1 n2 n3")
  speech=$1 dst=$2
  shift 2
  i=0
  for chord in "$@"; do
    set -- $chord
    sox -n -r 16000 -c 3 "$tmp/c$i.wav" synth 2.4 triangle "$1" triangle "$2" triangle "$3" \
      fade 0.05 2.4 0.3
    sox "$tmp/c$i.wav" -c 1 "$tmp/m$i.wav" remix -
    i=$((i + 1))
  done
  sox "$tmp/m0.wav" "$tmp/m1.wav" "$tmp/m2.wav" "$tmp/m3.wav" "$tmp/prog.wav"
  len=$(soxi -D "$speech")
  sox "$tmp/prog.wav" "$tmp/bed.wav" repeat 5 trim 0 "$len" norm -19
  sox -m "$speech" "$tmp/bed.wav" "$dst" norm -3
}
# Office noise about 18 dB below the speech: low pink hum, a fan's band of noise, and babble of
# two other voices reversed, far down.
in_office() {  # speech.wav babble1.wav babble2.wav out.wav
  len=$(soxi -D "$1")
  sox -n -r 16000 -c 1 "$tmp/hum.wav" synth "$len" pinknoise lowpass 900 norm -26
  sox -n -r 16000 -c 1 "$tmp/fan.wav" synth "$len" whitenoise sinc 250-2500 norm -30
  sox -m "$2" "$3" "$tmp/bab.wav" reverse
  sox "$tmp/bab.wav" "$tmp/babl.wav" repeat 3 trim 0 "$len" lowpass 3000 norm -27
  sox -m "$1" "$tmp/hum.wav" "$tmp/fan.wav" "$tmp/babl.wav" "$4" norm -3
}

if [ "$set_name" = alt ]; then
  say rms "$E" "$out/voice_flite_rms.wav"
  say kal16 "$F" "$out/voice_flite_kal16.wav"
  speak en-gb-scotland "$G" "$out/voice_espeak_scotland.wav"
  speak en-029+f4 "$H" "$out/voice_espeak_caribbean_f.wav"
  say slt "$G" "$tmp/s1.wav"
  over_chords "$tmp/s1.wav" "$out/voice_chords.wav" "D3 F#3 A3" "B2 D3 F#3" "G2 B2 D3" "A2 C#3 E3"
  speak en-us+f2 "$E" "$tmp/s2.wav"
  say awb "$A" "$tmp/b1.wav"
  speak en-gb "$C" "$tmp/b2.wav"
  in_office "$tmp/s2.wav" "$tmp/b1.wav" "$tmp/b2.wav" "$out/voice_office.wav"
  exit 0
fi

say slt "$A" "$out/voice_flite_slt.wav"
say awb "$C" "$out/voice_flite_awb.wav"
speak en-us "$B" "$out/voice_espeak_us.wav"
speak en-gb+f3 "$D" "$out/voice_espeak_gb_f.wav"
say rms "$B" "$tmp/s1.wav"
over_chords "$tmp/s1.wav" "$out/voice_chords.wav" "C3 E3 G3" "A2 C3 E3" "F2 A2 C3" "G2 B2 D3"
speak en-us+m3 "$A" "$tmp/s2.wav"
say kal16 "$C" "$tmp/b1.wav"
speak en-gb "$D" "$tmp/b2.wav"
in_office "$tmp/s2.wav" "$tmp/b1.wav" "$tmp/b2.wav" "$out/voice_office.wav"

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
