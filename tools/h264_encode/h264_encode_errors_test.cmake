# Inputs that end wrongly and configurations the encoder refuses: each run's exit status and the
# message it must print; an input cut short keeps in the stream and the reconstruction what was
# whole before the fault. The clips are 16x16 frames of one grey written here.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${DIR})
set(frame_bytes 384)
string(REPEAT "P" ${frame_bytes} grey)
set(header "YUV4MPEG2 W16 H16 F30:1 Ip C420jpeg\n")
file(WRITE ${DIR}/three.y4m "${header}FRAME\n${grey}FRAME\n${grey}FRAME\n${grey}")
string(SUBSTRING "${grey}" 0 100 part)
file(WRITE ${DIR}/cut.y4m "${header}FRAME\n${grey}FRAME\n${grey}FRAME\n${part}")
file(WRITE ${DIR}/header_cut.y4m "${header}FRAME\n${grey}FRA")
file(WRITE ${DIR}/bad_header.y4m "${header}FRAME\n${grey}FRAMX\n${grey}")
file(WRITE ${DIR}/no_frame.y4m "${header}")
file(WRITE ${DIR}/short.yuv "${part}")
file(WRITE ${DIR}/one_and_a_bit.yuv "${grey}${part}")
file(WRITE ${DIR}/empty.yuv "")
set(raw "--size 16x16")
set(screen2 "--usage 4 --mode 2")

# name | input | exit status | whole frames in the output | message (regex) | options
set(cases
  "cut inside a frame|cut.y4m|1|2|frame 2: truncated frame|"
  "cut on the core|cut.y4m|1|2|frame 2: truncated frame|--cabac"
  "cut inside a frame header|header_cut.y4m|1|1|frame 1: truncated frame header|"
  "frame header not FRAME|bad_header.y4m|1|1|frame 1: frame header expected|"
  "no frame after the header|no_frame.y4m|1|0|no frame|"
  "headerless, shorter than a frame|short.yuv|1|0|frame 0: truncated frame|${raw}"
  "headerless, cut in the second frame|one_and_a_bit.yuv|1|1|frame 1: truncated frame|${raw}"
  "headerless, empty|empty.yuv|1|0|no frame|${raw}"
  "whole input|three.y4m|0|3||"
  "whole input, --frames 0|three.y4m|0|0||--frames 0"
  "level -1 in connect mode 0|three.y4m|0|3||--level -1"
  "screen mode 2 without ref mode|three.y4m|1|0|--ref-mode: .*--ref-mode 1 and --refs 3|${screen2}"
  "screen mode 2, too few refs|three.y4m|1|0|--refs: .*--temporal \\+ 2|${screen2} --ref-mode 1"
  "screen mode 2 at a bit rate|three.y4m|1|0|--bitrate: .*fixed QP|${screen2} --ref-mode 1 --refs 3 --bitrate 100000"
  "boost flag outside mode 0|three.y4m|1|0|--flags: flag 0x200|--mode 2 --flags 0x200"
  "temporal layers in mode 0|three.y4m|1|0|--temporal: connect modes 0 and 1|--temporal 2"
  "screen QoS 0|three.y4m|1|0|--qos: screen usages|--usage 4 --qos 0"
  "mode 1 Main profile|three.y4m|1|0|--profile: connect mode 1 needs 100|--mode 1 --profile 77"
  "camera mode 3 ref mode|three.y4m|1|0|--ref-mode: camera usages in connect mode 3|--mode 3 --ref-mode 1 --refs 2"
  "mode 3 layers out of order|three.y4m|1|0|--layers: each lower layer|--mode 3 --layers 16x16,8x8"
  "two layers outside mode 3|three.y4m|1|0|--layers: connect modes 0-2 code one|--layers 8x8,16x16"
  "source level 0 in mode 0|three.y4m|1|0|--source-level: connect modes 0 and 1|--source-level 0"
)

foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 input)
  list(GET f 2 want_rc)
  list(GET f 3 want_frames)
  list(GET f 4 want_message)
  list(GET f 5 args)
  separate_arguments(args UNIX_COMMAND "${args}")
  file(REMOVE ${DIR}/o.264 ${DIR}/r.yuv)
  execute_process(COMMAND ${TOOL} ${args} --recon ${DIR}/r.yuv ${DIR}/${input} ${DIR}/o.264
                  RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
  set(frames 0)
  if(EXISTS ${DIR}/r.yuv)
    file(SIZE ${DIR}/r.yuv size)
    math(EXPR frames "${size} / ${frame_bytes}")
  endif()
  set(stream 0)
  if(EXISTS ${DIR}/o.264)
    file(SIZE ${DIR}/o.264 stream)
  endif()
  if(NOT rc STREQUAL want_rc OR NOT frames EQUAL want_frames
     OR (want_frames GREATER 0 AND stream EQUAL 0)
     OR (NOT want_message STREQUAL "" AND NOT err MATCHES "${want_message}"))
    message(SEND_ERROR "${name}: exit ${rc} (want ${want_rc}), ${frames} frames (want "
                       "${want_frames}), ${stream} stream bytes: ${err}")
  endif()
endforeach()
