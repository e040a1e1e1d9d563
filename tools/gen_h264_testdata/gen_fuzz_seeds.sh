#!/bin/sh
# Encodes the x264 seeds of the screen-content and transcoder fuzz targets: pictures of 32x32,
# 32x16 then 16x48 across a size change, and 16x32 for three P pictures within the transcoder
# target's budget of macroblocks; a few access units each, without x264's version message
# (its bytes only dilute the mutations). The transcoder's seeds start with its two bytes of
# margins and requests. Run from the repository root; the output is committed. (The text-block
# seeds come from the screen tests' writer; text_cavlc_margins_requests.bin starts with \303\071.)
set -eu
screen=codec/avc/testdata/codec_avc_screen_fuzz
trc=codec/avc/testdata/codec_avc_transcode_fuzz
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

src() {  # src <w> <h>: a fade from a quarter of full brightness, so P pictures are weighted
  ffmpeg -v error -f lavfi -i "testsrc=size=$1x$2:rate=25" -vf "fade=in:0:8,trim=start_frame=2" \
    -frames:v 8 -pix_fmt yuv420p -f rawvideo "$tmp/src_$1x$2.yuv" -y
}

enc() {  # enc <file> <w> <h> <frames> <x264 options...>
  file=$1 w=$2 h=$3 n=$4
  shift 4
  [ -f "$tmp/src_${w}x$h.yuv" ] || src "$w" "$h"
  x264 --quiet --no-interlaced --threads 1 --frames "$n" --input-res "${w}x$h" --fps 25 "$@" \
    -o "$tmp/x.264" "$tmp/src_${w}x$h.yuv" 2>/dev/null
  ffmpeg -v error -i "$tmp/x.264" -c copy -bsf:v filter_units=remove_types=6 -f h264 "$file" -y
}

with_header() {  # with_header <two bytes as octal escapes> <stream> <output>
  printf "$1" > "$3"
  cat "$2" >> "$3"
}

enc "$tmp/intra_refresh.264" 32 32 5 --keyint 4 --intra-refresh --8x8dct --ref 1 --weightp 2 --bframes 0
enc "$tmp/main.264" 32 32 6 --profile main --bframes 2 --b-pyramid normal --ref 3 --keyint 5 --weightp 2
enc "$tmp/slices.264" 32 32 6 --slices 3 --bframes 1 --ref 3 --weightp 2
enc "$tmp/a.264" 32 16 2 --slice-max-mbs 2 --keyint 3 --8x8dct --subme 2 --bframes 0 --ref 1 --weightp 1
enc "$tmp/b.264" 16 48 2 --slice-max-mbs 1 --keyint 3 --8x8dct --subme 2 --bframes 0 --ref 1 --weightp 1
cat "$tmp/a.264" "$tmp/b.264" > "$tmp/two_sizes.264"
enc "$tmp/weighted.264" 16 32 5 --ref 3 --weightp 2 --bframes 0

cp "$tmp/intra_refresh.264" "$screen/x264_intra_refresh.264"
cp "$tmp/main.264" "$screen/x264_main.264"
cp "$tmp/slices.264" "$screen/x264_slices.264"
cp "$tmp/two_sizes.264" "$screen/x264_two_sizes_slices.264"
# Margins: a side's two bits both set gives it one; requests: two bits after each picture.
with_header '\000\223' "$tmp/intra_refresh.264" "$trc/x264_high_refresh.bin"
with_header '\074\344' "$tmp/slices.264" "$trc/x264_slices_margins.bin"
with_header '\000\046' "$tmp/two_sizes.264" "$trc/x264_two_sizes.bin"
with_header '\000\377' "$tmp/weighted.264" "$trc/x264_weighted_overlays.bin"
