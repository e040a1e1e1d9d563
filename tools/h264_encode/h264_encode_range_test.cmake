# A full-range clip (FFmpeg's testsrc2 expanded to 0-255 and tagged XCOLORRANGE=FULL) through every
# usage and connect mode: what a decoder shows is its studio-range equivalent. FFmpeg decodes
# each stream, taking the range the stream says (none: studio); streams of the screen usages in
# modes 2 and 3 carry text blocks FFmpeg does not decode, so their reconstruction stands in for
# the decode. Screen usages in mode 2 with flag 0x100 code full range: there the picture is the
# full-range clip itself.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${DIR})
set(size 200x120)
execute_process(COMMAND ${FFMPEG} -nostdin -v error -y -f lavfi -i testsrc2=size=${size}:rate=30
                        -frames:v 10 -vf scale=out_range=full,format=yuv420p -color_range pc
                        ${DIR}/full.y4m RESULT_VARIABLE rc1)
execute_process(COMMAND ${FFMPEG} -nostdin -v error -y -i ${DIR}/full.y4m -f rawvideo
                        ${DIR}/full.yuv RESULT_VARIABLE rc2)
execute_process(COMMAND ${FFMPEG} -nostdin -v error -y -i ${DIR}/full.y4m
                        -vf scale=in_range=full:out_range=limited,format=yuv420p -f rawvideo
                        ${DIR}/studio.yuv RESULT_VARIABLE rc3)
file(READ ${DIR}/full.y4m head LIMIT 80)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0 OR NOT head MATCHES "XCOLORRANGE=FULL")
  message(FATAL_ERROR "ffmpeg could not make the full-range clip")
endif()

# Y-PSNR of two raw I420 files of the clip's size.
function(psnr a b out)
  execute_process(COMMAND ${FFMPEG} -nostdin -f rawvideo -video_size ${size} -pix_fmt yuv420p
                          -framerate 30 -i ${a} -f rawvideo -video_size ${size} -pix_fmt yuv420p
                          -framerate 30 -i ${b} -lavfi psnr -f null -
                  ERROR_VARIABLE log RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT log MATCHES "PSNR y:([0-9]+)")
    message(FATAL_ERROR "psnr ${a} ${b}: ${log}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

set(cases)
foreach(usage 0 1 2 3 4 5)
  foreach(mode 0 1 2 3)
    set(args "--usage ${usage} --mode ${mode}")
    if(mode EQUAL 1)
      string(APPEND args " --refs 2")
    elseif(usage GREATER 3 AND mode GREATER 1)
      string(APPEND args " --ref-mode 1 --refs 3")
    endif()
    list(APPEND cases "${args}")
  endforeach()
endforeach()
list(APPEND cases "--usage 4 --flags 0x200" "--usage 4 --mode 2 --ref-mode 1 --refs 3 --flags 0x100"
                  "--usage 5 --mode 3 --ref-mode 1 --refs 3 --flags 0x100" "--cabac")

foreach(c IN LISTS cases)
  separate_arguments(args UNIX_COMMAND "${c}")
  execute_process(COMMAND ${TOOL} ${args} --qp 20 --recon ${DIR}/r.yuv ${DIR}/full.y4m
                          ${DIR}/o.264 RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${c}: rc=${rc} ${err}")
  endif()
  set(shown ${DIR}/r.yuv)
  if(NOT c MATCHES "--usage [45] --mode [23]")
    set(shown ${DIR}/d.yuv)
    execute_process(COMMAND ${FFMPEG} -nostdin -v error -threads 1 -xerror -y -i ${DIR}/o.264
                            -vf scale=out_range=limited,format=yuv420p -f rawvideo ${shown}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${c}: FFmpeg could not decode the stream")
    endif()
  endif()
  set(reference ${DIR}/studio.yuv)
  if(c MATCHES "--mode 2 .*--flags 0x100")
    set(reference ${DIR}/full.yuv)
  endif()
  psnr(${shown} ${reference} y)
  if(y LESS 40)
    message(SEND_ERROR "${c}: Y-PSNR ${y} dB against the clip's studio-range equivalent")
  endif()
endforeach()
