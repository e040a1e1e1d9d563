# --help prints the usage and succeeds. A 10-frame testsrc2 clip of a size that is not a multiple
# of 16, encoded at QP 30 through the encoder object, on the core with CABAC and with the scaling
# matrices of the multiple PPS (with and without weighting), and at a bit rate through the
# object; FFmpeg's decode must equal the tool's reconstruction byte for byte. Then the encoder
# object in other usages and connect modes (two spatial layers in mode 3, each its own stream),
# each input's line in the log, and studio-range input to a screen usage in connect mode 0
# coded without being compressed to studio range a second time.
execute_process(COMMAND ${TOOL} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
if(NOT rc EQUAL 0 OR NOT help MATCHES "usage: .*--usage.*--mode.*--log.*--matrices"
   OR NOT help MATCHES "--range")
  message(FATAL_ERROR "h264_encode --help: rc=${rc} ${help}")
endif()
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${FFMPEG} -nostdin -v error -y -f lavfi -i testsrc2=size=200x120:rate=30
                        -frames:v 10 -pix_fmt yuv420p ${DIR}/in.y4m RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not make the clip")
endif()

# FFmpeg decodes `stream` (-xerror) to exactly the reconstruction `recon` of `bytes` bytes (0:
# of any size).
function(check_decode name stream recon bytes)
  execute_process(COMMAND ${FFMPEG} -nostdin -v error -threads 1 -xerror -y -i ${stream}
                          -f rawvideo -pix_fmt yuv420p ${DIR}/d.yuv RESULT_VARIABLE rc)
  file(SHA256 ${recon} r)
  file(SHA256 ${DIR}/d.yuv d)
  file(SIZE ${DIR}/d.yuv size)
  if(bytes EQUAL 0)
    file(SIZE ${recon} bytes)
  endif()
  if(NOT rc EQUAL 0 OR NOT r STREQUAL d OR NOT size EQUAL ${bytes} OR size EQUAL 0)
    message(FATAL_ERROR "${name}: FFmpeg rc=${rc}, ${size} bytes, differs from the reconstruction")
  endif()
endfunction()

foreach(entropy --qp,30 --qp,30,--cabac --bitrate,300000 --multi-pps,--matrices
                --multi-pps,--matrices,--cabac --multi-pps,--matrices,--weighted
                --usage,2,--mode,2,--temporal,2,--refs,2 --usage,1,--mode,1,--refs,2,--qp,28
                --usage,4,--qp,26 --usage,5,--mode,1,--refs,2,--qp,26)
  string(REPLACE "," ";" args "${entropy}")
  execute_process(COMMAND ${TOOL} --recon ${DIR}/r.yuv ${args} ${DIR}/in.y4m ${DIR}/o.264
                  RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "h264_encode ${entropy}: rc=${rc} ${err}")
  endif()
  check_decode(${entropy} ${DIR}/o.264 ${DIR}/r.yuv 360000)
endforeach()

# Two spatial layers: each layer's stream and reconstruction, and a log line per input and
# layer whose bytes add up to the layer's stream.
execute_process(COMMAND ${TOOL} --mode 3 --layers 104x64,200x120 --bitrate 150000,300000
                        --recon ${DIR}/r.yuv --log ${DIR}/log.txt ${DIR}/in.y4m ${DIR}/o.264
                RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "h264_encode mode 3: rc=${rc} ${err}")
endif()
check_decode(layer0 ${DIR}/o.l0.264 ${DIR}/r.l0.yuv 0)
check_decode(layer1 ${DIR}/o.l1.264 ${DIR}/r.l1.yuv 0)
file(STRINGS ${DIR}/log.txt lines)
list(LENGTH lines count)
if(NOT count EQUAL 20)
  message(FATAL_ERROR "log: ${count} lines, not one per input and layer")
endif()
foreach(layer 0 1)
  set(sum 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^input [0-9]+ layer ${layer} coded bytes ([0-9]+) qp [0-9]+ type (IDR|I|P)$")
      math(EXPR sum "${sum} + ${CMAKE_MATCH_1}")
    elseif(NOT line MATCHES "^input [0-9]+ layer [01] (coded|dropped)")
      message(FATAL_ERROR "log line: ${line}")
    endif()
  endforeach()
  file(SIZE ${DIR}/o.l${layer}.264 size)
  if(NOT sum EQUAL size)
    message(FATAL_ERROR "log: layer ${layer} adds up to ${sum} bytes, its stream has ${size}")
  endif()
endforeach()

# A screen usage takes full range in connect mode 0: studio-range input (FFmpeg's yuv420p, the
# default) is handed over so that the encoder's compression gives it back, and the
# reconstruction stays close to the input; told the input is full range, the tool hands it over
# as it is and the picture is compressed (luma 16-235 to 30-217).
foreach(range limited full)
  execute_process(COMMAND ${TOOL} --usage 4 --qp 24 --range ${range} --recon ${DIR}/r.yuv
                          ${DIR}/in.y4m ${DIR}/o.264 RESULT_VARIABLE rc ERROR_VARIABLE err)
  execute_process(COMMAND ${FFMPEG} -nostdin -f rawvideo -video_size 200x120 -pix_fmt yuv420p
                          -framerate 30 -i ${DIR}/r.yuv -i ${DIR}/in.y4m -lavfi psnr -f null -
                  ERROR_VARIABLE psnr RESULT_VARIABLE frc)
  if(NOT rc EQUAL 0 OR NOT frc EQUAL 0 OR NOT psnr MATCHES "PSNR y:([0-9]+)")
    message(FATAL_ERROR "range ${range}: rc=${rc} ${err} ${psnr}")
  endif()
  if((range STREQUAL "limited" AND CMAKE_MATCH_1 LESS 40) OR
     (range STREQUAL "full" AND NOT CMAKE_MATCH_1 LESS 35))
    message(FATAL_ERROR "range ${range}: Y-PSNR ${CMAKE_MATCH_1} dB against the input")
  endif()
endforeach()
