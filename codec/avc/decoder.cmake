# H.264 decoder: macroblock layer, prediction, reconstruction, loop filter, reference handling,
# decode core and the decoder object.
target_sources(codec_avc PRIVATE
  decoder/au_splitter.cpp
  decoder/cabac_engine.cpp
  decoder/cabac_mb_syntax.cpp
  decoder/cavlc_mb_syntax.cpp
  decoder/deblock.cpp
  decoder/decoder_wrapper.cpp
  decoder/dec_reflist.cpp
  decoder/decode_core.cpp
  decoder/dec_collector.cpp
  decoder/dec_dump.cpp
  decoder/dec_postprocess.cpp
  decoder/decode_config.cpp
  decoder/dec_picture.cpp
  decoder/inter_polate.cpp
  decoder/intra_pred.cpp
  decoder/mb_decoder.cpp
  decoder/reconstruction.cpp
  decoder/residual_cabac_parser.cpp
  decoder/residual_cavlc_parser.cpp
  decoder/slice_data.cpp
  decoder/trc_vid_helper.cpp
  decoder/weighted_predict.cpp
)

bd_test(codec_avc_decoder_oracle_test SOURCES
  decoder/decoder_oracle_test.cpp
  DEPS codec_avc
  LABELS slow
)
bd_codec_flags(codec_avc_decoder_oracle_test)

bd_test(codec_avc_decoder_writer_test SOURCES
  decoder/decoder_writer_test.cpp
  DEPS codec_avc
)
bd_codec_flags(codec_avc_decoder_writer_test)

bd_test(codec_avc_mb_record_test SOURCES
  decoder/mb_record_test.cpp
  DEPS codec_avc
)
bd_codec_flags(codec_avc_mb_record_test)

bd_fuzz(codec_avc_decoder_fuzz SOURCES decoder/decoder_fuzz.cpp DEPS codec_avc RUNS 3000)
bd_codec_flags(codec_avc_decoder_fuzz)

bd_test(codec_avc_decoder_kernels_test SOURCES
  decoder/cavlc_mb_syntax_test.cpp
  decoder/decoder_kernels_test.cpp
  decoder/trc_vid_helper_test.cpp
  DEPS codec_avc
)
bd_codec_flags(codec_avc_decoder_kernels_test)

bd_test(codec_avc_deblock_test SOURCES
  decoder/deblock_test.cpp
  DEPS codec_avc
)
bd_codec_flags(codec_avc_deblock_test)

# Small enough for the TSan pass.
bd_test(codec_avc_deblock_threads_test SOURCES
  decoder/deblock_threads_test.cpp
  DEPS codec_avc
  LABELS unit threads
)
bd_codec_flags(codec_avc_deblock_threads_test)

bd_test(codec_avc_decoder_object_test SOURCES
  decoder/dec_collector_test.cpp
  decoder/dec_dump_test.cpp
  decoder/dec_postprocess_test.cpp
  decoder/decoder_wrapper_test.cpp
  DEPS codec_avc codec_entry yuv
)
bd_codec_flags(codec_avc_decoder_object_test)
target_compile_definitions(codec_avc_decoder_object_test PRIVATE
  QRT_DECODER_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/codec_avc_decoder_fuzz")
include(${CMAKE_CURRENT_SOURCE_DIR}/screen.cmake)

bd_test(codec_avc_decode_core_test SOURCES
  decoder/decode_core_test.cpp
  DEPS codec_avc codec_entry
)
bd_codec_flags(codec_avc_decode_core_test)
target_compile_definitions(codec_avc_decode_core_test PRIVATE
  QRT_HD_STREAM="${CMAKE_CURRENT_SOURCE_DIR}/testdata/hd/main_1080p.264")
