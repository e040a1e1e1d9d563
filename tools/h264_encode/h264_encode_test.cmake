# --help prints the usage and succeeds. A 10-frame testsrc2 clip of a size that is not a multiple
# of 16, encoded at QP 30 through the encoder object, on the core with CABAC and with the scaling
# matrices of the multiple PPS (with and without weighting), and at a bit rate through the
# object; FFmpeg's decode must equal the tool's reconstruction byte for byte.
execute_process(COMMAND ${TOOL} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
if(NOT rc EQUAL 0 OR NOT help MATCHES "usage: .*--matrices")
  message(FATAL_ERROR "h264_encode --help: rc=${rc} ${help}")
endif()
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${FFMPEG} -nostdin -v error -y -f lavfi -i testsrc2=size=200x120:rate=30
                        -frames:v 10 -pix_fmt yuv420p ${DIR}/in.y4m RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not make the clip")
endif()
foreach(entropy --qp,30 --qp,30,--cabac --bitrate,300000 --multi-pps,--matrices
                --multi-pps,--matrices,--cabac --multi-pps,--matrices,--weighted)
  string(REPLACE "," ";" args "${entropy}")
  execute_process(COMMAND ${TOOL} --recon ${DIR}/r.yuv ${args} ${DIR}/in.y4m ${DIR}/o.264
                  RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "h264_encode ${entropy}: rc=${rc} ${err}")
  endif()
  execute_process(COMMAND ${FFMPEG} -nostdin -v error -threads 1 -xerror -y -i ${DIR}/o.264
                          -f rawvideo -pix_fmt yuv420p ${DIR}/d.yuv RESULT_VARIABLE rc)
  file(SHA256 ${DIR}/r.yuv recon)
  file(SHA256 ${DIR}/d.yuv decoded)
  file(SIZE ${DIR}/d.yuv size)
  if(NOT rc EQUAL 0 OR NOT recon STREQUAL decoded OR NOT size EQUAL 360000)
    message(FATAL_ERROR "${entropy}: FFmpeg rc=${rc}, ${size} bytes, differs from the reconstruction")
  endif()
endforeach()
