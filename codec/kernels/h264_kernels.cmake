# H.264 decoder sample kernels: plain functions and their SSE2, SSSE3, SSE4.1 and AVX2 versions.
target_sources(codec_kernels PRIVATE h264/qrt_h264_kernels_c.cpp h264/qrt_intra_kernels_c.cpp
  h264/qrt_deblock_kernels_c.cpp)
qrt_kernel_sources(codec_kernels sse2 h264/qrt_h264_kernels_sse2.cpp h264/qrt_intra_kernels_sse2.cpp
  h264/qrt_deblock_kernels_sse2.cpp)
qrt_kernel_sources(codec_kernels ssse3 h264/qrt_intra_kernels_ssse3.cpp)
qrt_kernel_sources(codec_kernels sse41 h264/qrt_h264_kernels_sse41.cpp h264/qrt_intra_kernels_sse41.cpp)
qrt_kernel_sources(codec_kernels avx2 h264/qrt_h264_kernels_avx2.cpp)

bd_test(codec_kernels_h264_test SOURCES
  h264/qrt_h264_kernels_test.cpp
  h264/qrt_intra_kernels_test.cpp
  h264/qrt_deblock_kernels_test.cpp
  DEPS codec_kernels
)
bd_codec_flags(codec_kernels_h264_test)
