# H.264 encoder kernels: distortion table, mode-decision, motion-search and transform kernels.
target_sources(codec_kernels PRIVATE enc/qrt_distortion_c.cpp enc/qrt_mode_kernels_c.cpp
  enc/qrt_trans_quant_kernels_c.cpp enc/qrt_pic_stats_kernels_c.cpp enc/qrt_adapt_quant_kernels_c.cpp
  enc/qrt_background_kernels_c.cpp enc/qrt_text_kernels_c.cpp enc/qrt_scene_kernels_c.cpp
  enc/qrt_text_quant_kernels_c.cpp enc/qrt_eval_kernels_c.cpp)
qrt_kernel_sources(codec_kernels sse2 enc/qrt_distortion_sse2.cpp enc/qrt_mode_kernels_sse2.cpp
  enc/qrt_trans_quant_kernels_sse2.cpp enc/qrt_pic_stats_kernels_sse2.cpp
  enc/qrt_adapt_quant_kernels_sse2.cpp enc/qrt_background_kernels_sse2.cpp enc/qrt_text_kernels_sse2.cpp
  enc/qrt_scene_kernels_sse2.cpp enc/qrt_text_quant_kernels_sse2.cpp
  enc/qrt_eval_kernels_sse2.cpp)
qrt_kernel_sources(codec_kernels ssse3 enc/qrt_distortion_ssse3.cpp enc/qrt_trans_quant_kernels_ssse3.cpp)
qrt_kernel_sources(codec_kernels sse41 enc/qrt_distortion_sse41.cpp enc/qrt_mode_kernels_sse41.cpp
  enc/qrt_trans_quant_kernels_sse41.cpp enc/qrt_adapt_quant_kernels_sse41.cpp enc/qrt_text_kernels_sse41.cpp
  enc/qrt_text_quant_kernels_sse41.cpp)
qrt_kernel_sources(codec_kernels avx2 enc/qrt_distortion_avx2.cpp enc/qrt_trans_quant_kernels_avx2.cpp
  enc/qrt_pic_stats_kernels_avx2.cpp enc/qrt_scene_kernels_avx2.cpp enc/qrt_text_kernels_avx2.cpp)

bd_pkg_check_modules(BD_ENC_KERNELS_AVUTIL IMPORTED_TARGET libavutil)
bd_test(codec_kernels_enc_test SOURCES
  enc/qrt_adapt_quant_kernels_test.cpp
  enc/qrt_background_kernels_test.cpp
  enc/qrt_distortion_test.cpp
  enc/qrt_mode_kernels_test.cpp
  enc/qrt_pic_stats_kernels_test.cpp
  enc/qrt_text_scene_kernels_test.cpp
  enc/qrt_text_quant_kernels_test.cpp
  enc/qrt_eval_kernels_test.cpp
  DEPS codec_kernels PkgConfig::BD_ENC_KERNELS_AVUTIL yuv
)
bd_codec_flags(codec_kernels_enc_test)
