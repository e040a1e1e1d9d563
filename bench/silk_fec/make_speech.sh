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
# on the first set. With "mixed" they are eight voices over music and in noise (other sentences
# and voices; a sawtooth lead, drums and bass, an organ, a plucked line played loud; rain, cafe,
# car and wind) at 11-18 dB below the speech, on which the in-band FEC budget was chosen with the
# first two sets; with "beds" eight more made unlike all of those, to check that choice (other
# sentences and voices; bells, a string pad, a fast square-wave arpeggio, walking bass with
# brushes; a crowd in a hall, an air conditioner, a train, a kitchen tap) at 11-17 dB below.
# Every set comes out the same on every run (sox -R).
# Needs flite, espeak-ng, alsa-utils (/usr/share/sounds/alsa) and sox (scripts/deps/silk.list).
set -eu
out=${1:?usage: make_speech.sh folder [alt | mixed | beds]}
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

sox() { command sox -R "$@"; }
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

# A sequence of notes of one sound: notes TYPE SECONDS OUT NOTE... (sox synth's type and effects)
notes() {
  type=$1 dur=$2 dst=$3
  shift 3
  i=0
  for n in "$@"; do
    sox -n -r 16000 -c 1 "$tmp/n$(printf %03d $i).wav" synth "$dur" $type "$n" fade 0.01 "$dur" 0.05
    i=$((i + 1))
  done
  sox "$tmp"/n*.wav "$dst"
  rm -f "$tmp"/n*.wav
}
under() {  # speech.wav bed.wav dB-below out.wav: the bed looped to the speech's length
  len=$(soxi -D "$1")
  sox "$2" "$tmp/loop.wav" repeat 40 trim 0 "$len" norm "-$((3 + $3))"
  sox -m "$1" "$tmp/loop.wav" "$4" norm -3
}

if [ "$set_name" = beds ]; then
  Q="The horn of the car woke the sleeping cop. Heave the line over the port side. A lathe cuts and trims any wood. The grass and bushes were wet with dew."
  R="Bail the boat to stop it from sinking. The pipe ran almost the length of the ditch. It was hidden from sight by a mass of leaves. The tree top waved in a graceful way."
  S="The spot on the blotter was made by green ink. Mud was spattered on the front of his white shirt. The cigar burned a hole in the desk top. The empty flask stood on the tin tray."
  T="A speedy man can beat this track mark. He broke a new shoelace that day. The coffee stand is too high for the couch. The urge to write short stories is rare."
  U="Pencils have all but replaced pens in the test. The sun came up to light the eastern sky. Oak is strong and also gives shade. Cats and dogs each hate the other."
  V="The pipe began to rust while new. Open the crate but don't break the glass. Add the sum to the product of these three. Thieves who rob friends deserve jail."
  W="The ripe taste of cheese improves with age. Act on these orders with great speed. The hog crawled under the high fence. Move the vat over the hot fire."
  X="The bark of the pine tree was shiny and dark. Leaves turn brown and yellow in the fall. The pennant waved when the wind blew. Split the log with a quick, sharp blow."
  speak en-us+Annie "$Q" "$tmp/s1.wav"
  for n in C5 E5 G5 C6 A4 C5 E5 A5 F4 A4 C5 F5 G4 B4 D5 G5; do
    sox -n -r 16000 -c 1 "$tmp/b_$n.wav" synth 0.45 sine "$n" fade q 0.005 0.45 0.43
  done
  sox "$tmp"/b_C5.wav "$tmp"/b_E5.wav "$tmp"/b_G5.wav "$tmp"/b_C6.wav "$tmp"/b_A4.wav \
    "$tmp"/b_C5.wav "$tmp"/b_E5.wav "$tmp"/b_A5.wav "$tmp/m1.wav"
  under "$tmp/s1.wav" "$tmp/m1.wav" 14 "$out/voice_music_bells.wav"
  say rms "$R" "$tmp/s2.wav"
  for c in "C3 G3 E4" "A2 E3 C4" "F2 C3 A3" "G2 D3 B3"; do
    set -- $c
    sox -n -r 16000 -c 1 "$tmp/p$1.wav" synth 2 sawtooth "$1" sawtooth "$2" sawtooth "$3" \
      remix - lowpass 1200 fade 0.4 2 0.5
  done
  sox "$tmp/pC3.wav" "$tmp/pA2.wav" "$tmp/pF2.wav" "$tmp/pG2.wav" "$tmp/m2.wav"
  under "$tmp/s2.wav" "$tmp/m2.wav" 12 "$out/voice_music_strings.wav"
  speak en-gb+edward "$S" "$tmp/s3.wav"
  notes square 0.08 "$tmp/m3.wav" C5 E5 G5 C6 G5 E5 A4 C5 E5 A5 E5 C5 F4 A4 C5 F5 C5 A4 G4 B4 D5 G5 D5 B4
  under "$tmp/s3.wav" "$tmp/m3.wav" 16 "$out/voice_music_arpeggio.wav"
  speak en-us+belinda "$T" "$tmp/s4.wav"
  notes sine 0.3 "$tmp/walk.wav" C2 E2 G2 A2 F2 A2 C3 D3 G2 B2 D3 F3 C2 G2 E2 C2
  sox -n -r 16000 -c 1 "$tmp/brush.wav" synth 0.3 pinknoise highpass 2500 fade q 0.1 0.3 0.2 vol 0.4
  sox "$tmp/brush.wav" "$tmp/brushes.wav" repeat 15
  sox -m "$tmp/walk.wav" "$tmp/brushes.wav" "$tmp/m4.wav"
  under "$tmp/s4.wav" "$tmp/m4.wav" 13 "$out/voice_music_bass.wav"
  speak en-gb+david "$U" "$tmp/s5.wav"
  speak en-us+linda "$V" "$tmp/c1.wav"
  speak en-gb-x-gbclan+Andy "$W" "$tmp/c2.wav"
  say kal16 "$X" "$tmp/c3.wav"
  say slt "$Q" "$tmp/c4.wav"
  sox -m "$tmp/c1.wav" "$tmp/c2.wav" "$tmp/c3.wav" "$tmp/c4.wav" "$tmp/crowd.wav" \
    reverse reverb 60 50 100
  under "$tmp/s5.wav" "$tmp/crowd.wav" 12 "$out/voice_hall.wav"
  speak en-us+klatt "$W" "$tmp/s6.wav"
  len=$(soxi -D "$tmp/s6.wav")
  sox -n -r 16000 -c 1 "$tmp/air.wav" synth "$len" brownnoise lowpass 2500 norm -19
  sox -n -r 16000 -c 1 "$tmp/hum.wav" synth "$len" sine 100 sine 200 sine 300 remix - norm -27
  sox -m "$tmp/s6.wav" "$tmp/air.wav" "$tmp/hum.wav" "$out/voice_aircon.wav" norm -3
  say awb "$X" "$tmp/s7.wav"
  len=$(soxi -D "$tmp/s7.wav")
  sox -n -r 16000 -c 1 "$tmp/clack.wav" synth 0.06 whitenoise bandpass 700 2q fade 0 0.06 0.05 \
    pad 0 0.19 vol 0.8
  sox "$tmp/clack.wav" "$tmp/clack.wav" "$tmp/clack.wav" "$tmp/clack.wav" "$tmp/clacks.wav" \
    pad 0 1 repeat 8 trim 0 "$len"
  sox -n -r 16000 -c 1 "$tmp/rumble.wav" synth "$len" brownnoise lowpass 400 norm -18
  sox -m "$tmp/rumble.wav" "$tmp/clacks.wav" "$tmp/train.wav" norm -14
  sox -m "$tmp/s7.wav" "$tmp/train.wav" "$out/voice_train.wav" norm -3
  speak en-gb+Annie "$V" "$tmp/s8.wav"
  len=$(soxi -D "$tmp/s8.wav")
  sox -n -r 16000 -c 1 "$tmp/tap.wav" synth "$len" whitenoise sinc 1800-6500 tremolo 9 20 norm -20
  sox -n -r 16000 -c 1 "$tmp/clink.wav" synth 0.15 sine 3100 sine 4700 remix - fade q 0 0.15 0.14 \
    pad 1.7 0 vol 0.25
  sox "$tmp/clink.wav" "$tmp/clinks.wav" repeat 8 trim 0 "$len"
  sox -m "$tmp/s8.wav" "$tmp/tap.wav" "$tmp/clinks.wav" "$out/voice_kitchen.wav" norm -3
  exit 0
fi

if [ "$set_name" = mixed ]; then
  I="The wide road shimmered in the hot sun. The lazy cow lay in the cool grass. Lift the square stone over the fence. The rope will bind the seven books at once."
  J="Hop over the fence and plunge in. The friendly gang left the drug store. Mesh wire keeps chicks inside. The frosty air passed through the coat."
  K="The crooked maze failed to fool the mouse. Adding fast leads to wrong sums. The show was a flop from the very start. A saw is a tool used for making boards."
  L="The wagon moved on well oiled wheels. March the soldiers past the next hill. A cup of sugar makes sweet fudge. Place a rosebush near the porch steps."
  M="Both lost their lives in the raging storm. We talked of the side show in the circus. Use a pencil to write the first draft. He ran half way to the hardware store."
  N="The clock struck to mark the third period. A small creek cut across the field. Cars and busses stalled in snow drifts. The set of china hit the floor with a crash."
  O="This is a grand season for hikes on the road. The dune rose from the edge of the water. Those words were the cue for the actor to leave. A yacht slid around the point into the bay."
  P="The two met while playing on the sand. The ink stain dried on the finished page. The walled town was seized without a fight. The lease ran out in sixteen weeks."
  speak en-us-nyc "$I" "$tmp/s1.wav"
  notes sawtooth 0.22 "$tmp/lead.wav" A4 C5 E5 A5 G5 E5 D5 C5 B4 G4 A4 E4 F4 A4 C5 B4
  notes square 0.88 "$tmp/bass.wav" A2 G2 F2 E2
  sox -m "$tmp/lead.wav" "$tmp/bass.wav" "$tmp/m1.wav" lowpass 3500 tremolo 5.5 25
  under "$tmp/s1.wav" "$tmp/m1.wav" 14 "$out/voice_music_lead.wav"
  say kal16 "$J" "$tmp/s2.wav"
  sox -n -r 16000 -c 1 "$tmp/kick.wav" synth 0.18 sine 110:40 fade 0 0.18 0.15
  sox -n -r 16000 -c 1 "$tmp/hat.wav" synth 0.18 whitenoise highpass 6000 fade 0 0.18 0.16 vol 0.3
  sox -n -r 16000 -c 1 "$tmp/snare.wav" synth 0.18 whitenoise bandpass 1800 1.5q fade 0 0.18 0.14
  sox "$tmp/kick.wav" "$tmp/hat.wav" "$tmp/snare.wav" "$tmp/hat.wav" "$tmp/kick.wav" \
    "$tmp/kick.wav" "$tmp/snare.wav" "$tmp/hat.wav" "$tmp/drums.wav"
  notes square 0.36 "$tmp/bass.wav" E2 E2 G2 A2
  sox -m "$tmp/drums.wav" "$tmp/bass.wav" "$tmp/m2.wav" lowpass 5000
  under "$tmp/s2.wav" "$tmp/m2.wav" 15 "$out/voice_music_drums.wav"
  speak en-gb-x-rp+f4 "$K" "$tmp/s3.wav"
  for c in "D3 F#3 A3" "G3 B3 D4" "E3 G3 B3" "A3 C#4 E4"; do
    set -- $c
    sox -n -r 16000 -c 1 "$tmp/o$1.wav" synth 1.2 sine "$1" sine "$2" sine "$3" sine "$1" \
      remix - fade 0.08 1.2 0.1
  done
  sox "$tmp/oD3.wav" "$tmp/oG3.wav" "$tmp/oE3.wav" "$tmp/oA3.wav" "$tmp/m3.wav" tremolo 6 35
  under "$tmp/s3.wav" "$tmp/m3.wav" 12 "$out/voice_music_organ.wav"
  speak en-gb-x-gbclan "$L" "$tmp/s4.wav"
  notes pluck 0.2 "$tmp/m4.wav" E3 B3 E4 G4 B4 G4 E4 B3 D3 A3 D4 F#4 A4 F#4 D4 A3
  under "$tmp/s4.wav" "$tmp/m4.wav" 11 "$out/voice_music_plucked.wav"
  say rms "$M" "$tmp/s5.wav"
  len=$(soxi -D "$tmp/s5.wav")
  sox -n -r 16000 -c 1 "$tmp/rain.wav" synth "$len" whitenoise highpass 400 lowpass 7000 \
    tremolo 23 60 norm -18
  sox -m "$tmp/s5.wav" "$tmp/rain.wav" "$out/voice_rain.wav" norm -3
  speak en-gb-x-gbcwmd+m2 "$N" "$tmp/s6.wav"
  speak en-us+f4 "$O" "$tmp/b1.wav"
  speak en-gb-x-rp "$P" "$tmp/b2.wav"
  say slt "$J" "$tmp/b3.wav"
  sox -m "$tmp/b1.wav" "$tmp/b2.wav" "$tmp/b3.wav" "$tmp/bab.wav" reverse lowpass 3500
  under "$tmp/s6.wav" "$tmp/bab.wav" 13 "$out/voice_cafe.wav"
  speak en-029+m4 "$O" "$tmp/s7.wav"
  len=$(soxi -D "$tmp/s7.wav")
  sox -n -r 16000 -c 1 "$tmp/road.wav" synth "$len" brownnoise lowpass 300 norm -16
  sox -n -r 16000 -c 1 "$tmp/tyre.wav" synth "$len" pinknoise sinc 500-1500 norm -24
  sox -m "$tmp/s7.wav" "$tmp/road.wav" "$tmp/tyre.wav" "$out/voice_car.wav" norm -3
  say awb "$P" "$tmp/s8.wav"
  len=$(soxi -D "$tmp/s8.wav")
  sox -n -r 16000 -c 1 "$tmp/wind.wav" synth "$len" pinknoise sinc 200-1200 tremolo 0.4 80 norm -17
  sox -m "$tmp/s8.wav" "$tmp/wind.wav" "$out/voice_wind.wav" norm -3
  exit 0
fi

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
