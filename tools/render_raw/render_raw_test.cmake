# Two 16x16 I420 frames of one grey (byte 0x70), drawn headless in software and in GL.
string(REPEAT "p" 768 frames)
file(WRITE ${DIR}/two_frames.yuv "${frames}")
foreach(mode --software "")
  execute_process(COMMAND ${TOOL} ${DIR}/two_frames.yuv 16 16 --headless --fps 100 ${mode}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc TIMEOUT 30)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "frames 2 ")
    message(FATAL_ERROR "render_raw ${mode}: rc=${rc} output: ${out}")
  endif()
endforeach()
