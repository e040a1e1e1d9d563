# Screen content in the H.264 decoder: text blocks, the screen-content side of the decode core
# and parse-only macroblock decoding.
target_sources(codec_avc PRIVATE
  screen/mb_parse_only.cpp
  screen/screen_content.cpp
  screen/text_block.cpp
)

bd_test(codec_avc_screen_test SOURCES
  screen/screen_stream_test.cpp
  screen/text_block_test.cpp
  DEPS codec_avc
)
bd_codec_flags(codec_avc_screen_test)
