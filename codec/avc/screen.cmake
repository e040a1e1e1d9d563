# Screen content in the H.264 decoder: text blocks, the screen-content side of the decode core
# and parse-only macroblock decoding.
target_sources(codec_avc PRIVATE
  screen/mb_parse_only.cpp
  screen/sc_decode_core.cpp
  screen/screen_content.cpp
  screen/text_block.cpp
  screen/trc_mb_encoder.cpp
  screen/trc_mode_decision.cpp
  screen/trc_output_params.cpp
  screen/trc_overlay.cpp
  screen/trc_picture_coder.cpp
  screen/trc_sc_reflist.cpp
  screen/trc_sc_transcode_core.cpp
  screen/trc_slice_data.cpp
)

bd_test(codec_avc_screen_test SOURCES
  screen/screen_stream_test.cpp
  screen/text_block_test.cpp
  screen/trc_output_params_test.cpp
  screen/trc_overlay_test.cpp
  screen/trc_sc_reflist_test.cpp
  screen/trc_slice_data_test.cpp
  DEPS codec_avc
)
bd_codec_flags(codec_avc_screen_test)

# Transcoder output against FFmpeg and the project's decoder, fed x264 streams.
bd_test(codec_avc_transcode_test SOURCES
  screen/trc_transcode_test.cpp
  DEPS codec_avc
  LABELS slow
)
bd_codec_flags(codec_avc_transcode_test)

bd_test(codec_avc_screen_decoder_test SOURCES
  screen/screen_decoder_test.cpp
  DEPS codec_avc codec_entry
)
bd_codec_flags(codec_avc_screen_decoder_test)
target_compile_definitions(codec_avc_screen_decoder_test PRIVATE
  QRT_DECODER_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/codec_avc_decoder_fuzz")

bd_test(codec_avc_transcode_oracle_test SOURCES
  screen/trc_transcode_oracle_test.cpp
  DEPS codec_avc codec_entry
  LABELS slow
)
bd_codec_flags(codec_avc_transcode_oracle_test)
target_compile_definitions(codec_avc_transcode_oracle_test PRIVATE
  QRT_SCREEN_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/codec_avc_screen_fuzz")

# Decoder mode 1 with slices on the decoder's pool (also run under TSan).
bd_test(codec_avc_transcode_threads_test SOURCES
  screen/trc_transcode_threads_test.cpp
  DEPS codec_avc
  LABELS threads
)
bd_codec_flags(codec_avc_transcode_threads_test)

bd_fuzz(codec_avc_screen_fuzz SOURCES screen/screen_fuzz.cpp DEPS codec_avc RUNS 3000)
bd_codec_flags(codec_avc_screen_fuzz)

bd_fuzz(codec_avc_transcode_fuzz SOURCES screen/trc_transcode_fuzz.cpp DEPS codec_avc RUNS 3000)
bd_codec_flags(codec_avc_transcode_fuzz)
