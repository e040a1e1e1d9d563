#!/bin/sh
# Encodes the small H.264 streams the header-parser tests use, each with FFmpeg's trace of its
# headers (the oracle the tests compare every field with). Run from the repository root; the
# output is committed under codec/avc/testdata/headers.
set -eu
out=codec/avc/testdata/headers
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

src() {  # src <w> <h> <frames>
  ffmpeg -v error -f lavfi -i "testsrc=size=$1x$2:rate=25" -vf "fade=in:0:6" -frames:v "$3" \
    -pix_fmt yuv420p -f rawvideo "$tmp/src_$1x$2.yuv" -y
}

enc() {  # enc <name> <w> <h> <frames> <x264 options...>
  name=$1 w=$2 h=$3 n=$4
  shift 4
  [ -f "$tmp/src_${w}x$h.yuv" ] || src "$w" "$h" "$n"
  x264 --quiet --bframes 0 --no-interlaced --frames "$n" --input-res "${w}x$h" --fps 25 "$@" \
    -o "$out/$name.264" "$tmp/src_${w}x$h.yuv" 2>/dev/null
  ffmpeg -hide_banner -loglevel debug -i "$out/$name.264" -c copy -bsf:v trace_headers -f null - 2>&1 |
    sed -n 's/^.*\[trace_headers @ [0-9a-fx]*\] //p' |
    grep -v -E 'user_data_payload_byte|uuid_iso_iec_11578|rbsp_alignment_zero_bit' > "$out/$name.trace"
}

enc baseline 96 64 8 --profile baseline --weightp 0 --ref 2
enc main_cabac 96 64 8 --profile main --weightp 1 --ref 3
enc main_cavlc 96 64 8 --profile main --no-cabac --weightp 1 --sar 4:3 --keyint 4
enc high_8x8_cqm_slices 96 64 6 --profile high --weightp 1 --8x8dct --cqm jvt --slices 3
enc high_intra 96 64 3 --profile high --keyint 1 --8x8dct --range pc --colorprim bt709 --transfer bt709 --colormatrix bt709 --chromaloc 1
enc zerolatency 96 64 8 --tune zerolatency --weightp 1 --slices 2 --ref 4
enc crop_90x58 90 58 6 --profile high --weightp 1 --sar 16:11
enc hrd_cavlc 96 64 6 --profile high --no-cabac --weightp 0 --nal-hrd vbr --vbv-maxrate 400 --vbv-bufsize 400 --ref 2
