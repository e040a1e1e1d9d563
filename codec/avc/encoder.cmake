# H.264 encoder: bit writer and Annex B output, header writers, motion estimation.
target_sources(codec_avc PRIVATE
  encoder/qrt_enc_bitstream.cpp
)

bd_test(codec_avc_encoder_test SOURCES
  encoder/qrt_enc_bitstream_test.cpp
  DEPS codec_avc
)
bd_codec_flags(codec_avc_encoder_test)
