# H.264 encoder: bit writer and Annex B output, header writers, motion estimation, configuration.
target_sources(codec_avc PRIVATE
  encoder/qrt_adapt_quant.cpp
  encoder/qrt_background_detect.cpp
  encoder/qrt_cabac_enc_engine.cpp
  encoder/qrt_cabac_enc_syntax.cpp
  encoder/qrt_cavlc_enc_syntax.cpp
  encoder/qrt_enc_assit.cpp
  encoder/qrt_content_detect.cpp
  encoder/qrt_enc_bitstream.cpp
  encoder/qrt_enc_deciding_mb_coder.cpp
  encoder/qrt_enc_evaluation.cpp
  encoder/qrt_enc_fast_mb_coder.cpp
  encoder/qrt_enc_mb_info.cpp
  encoder/qrt_enc_preprocess.cpp
  encoder/qrt_enc_reflist.cpp
  encoder/qrt_enc_scene_analyze.cpp
  encoder/qrt_sc_enc_reflist.cpp
  encoder/qrt_sc_enc_reflist_rules.cpp
  encoder/qrt_sc_enc_slice_data.cpp
  encoder/qrt_sc_mb_encoder.cpp
  encoder/qrt_sc_mode_decision.cpp
  encoder/qrt_sc_enc_srclist.cpp
  encoder/qrt_sc_encoder_core.cpp
  encoder/qrt_enc_schedule.cpp
  encoder/qrt_enc_slice.cpp
  encoder/qrt_enc_slice_data.cpp
  encoder/qrt_enc_slice_threads.cpp
  encoder/qrt_enc_srclist.cpp
  encoder/qrt_enc_text_writer.cpp
  encoder/qrt_enc_trans_quant.cpp
  encoder/qrt_enc_weighted_pred.cpp
  encoder/qrt_mb_encoder.cpp
  encoder/qrt_mode_decision.cpp
  encoder/qrt_encode_config.cpp
  encoder/qrt_core_layer_config.cpp
  encoder/qrt_encode_session.cpp
  encoder/qrt_encoder_wrapper.cpp
  encoder/qrt_encoder_core.cpp
  encoder/qrt_coarse_motion.cpp
  encoder/qrt_input_chain.cpp
  encoder/qrt_half_planes.cpp
  encoder/qrt_motion_estimate.cpp
  encoder/qrt_pic_stats.cpp
  encoder/qrt_piclist_operator.cpp
  encoder/qrt_residual_writer.cpp
  encoder/qrt_rate_ctrl.cpp
  encoder/qrt_rc_qp_calc.cpp
  encoder/qrt_video_rate_ctrl.cpp
  encoder/qrt_quant_tables.cpp
  encoder/qrt_param_set_writers.cpp
  encoder/qrt_slice_hdr_writer.cpp
  encoder/qrt_text_detect.cpp
  encoder/qrt_text_quant_recon.cpp
  encoder/qrt_vertical_shifts.cpp
  encoder/qrt_yuv_picture.cpp
)

bd_test(codec_avc_encoder_test SOURCES
  encoder/qrt_adapt_quant_test.cpp
  encoder/qrt_background_detect_test.cpp
  encoder/qrt_cabac_enc_engine_test.cpp
  encoder/qrt_cabac_enc_syntax_test.cpp
  encoder/qrt_cavlc_enc_syntax_test.cpp
  encoder/qrt_content_detect_test.cpp
  encoder/qrt_enc_bitstream_test.cpp
  encoder/qrt_enc_collector_test.cpp
  encoder/qrt_enc_lists_test.cpp
  encoder/qrt_enc_slice_threads_test.cpp
  encoder/qrt_enc_trans_quant_test.cpp
  encoder/qrt_enc_weighted_pred_test.cpp
  encoder/qrt_encode_config_test.cpp
  encoder/qrt_encode_config_object_test.cpp
  encoder/qrt_encoder_core_test.cpp
  encoder/qrt_header_writers_test.cpp
  encoder/qrt_mb_encoder_test.cpp
  encoder/qrt_coarse_motion_test.cpp
  encoder/qrt_input_chain_test.cpp
  encoder/qrt_half_planes_test.cpp
  encoder/qrt_motion_estimate_test.cpp
  encoder/qrt_pic_stats_test.cpp
  encoder/qrt_rate_ctrl_test.cpp
  encoder/qrt_video_rate_ctrl_test.cpp
  encoder/qrt_trans_quant_test.cpp
  encoder/qrt_text_coding_test.cpp
  encoder/qrt_enc_evaluation_test.cpp
  encoder/qrt_enc_scene_analyze_test.cpp
  encoder/qrt_sc_enc_reflist_test.cpp
  encoder/qrt_sc_enc_reflist_rules_test.cpp
  encoder/qrt_sc_enc_srclist_test.cpp
  encoder/qrt_sc_mb_encoder_test.cpp
  encoder/qrt_vertical_shifts_test.cpp
  DEPS codec_avc yuv
)
bd_codec_flags(codec_avc_encoder_test)

# Picture scheduling, preprocessing and the debug assistant.
bd_test(codec_avc_encoder_session_parts_test SOURCES
  encoder/qrt_enc_assit_test.cpp
  encoder/qrt_enc_preprocess_test.cpp
  encoder/qrt_enc_schedule_test.cpp
  DEPS codec_avc
)
bd_codec_flags(codec_avc_encoder_session_parts_test)
bd_pkg_check_modules(CODEC_AVC_SWS REQUIRED IMPORTED_TARGET libswscale libavutil)
bd_test(codec_avc_preprocess_peer_test SOURCES encoder/qrt_enc_preprocess_peer_test.cpp
  DEPS codec_avc yuv PkgConfig::CODEC_AVC_SWS
  LABELS slow
)
bd_codec_flags(codec_avc_preprocess_peer_test)
bd_fuzz(codec_avc_enc_preprocess_fuzz SOURCES encoder/qrt_enc_preprocess_fuzz.cpp DEPS codec_avc RUNS 5000)

# FFmpeg decodes and traces streams whose headers come from the writers.
bd_test(codec_avc_encoder_ffmpeg_test SOURCES
  encoder/qrt_cavlc_ffmpeg_test.cpp
  encoder/qrt_content_detect_ffmpeg_test.cpp
  encoder/qrt_enc_lists_ffmpeg_test.cpp
  encoder/qrt_weighted_pred_ffmpeg_test.cpp
  encoder/qrt_header_ffmpeg_test.cpp
  encoder/qrt_mb_encoder_ffmpeg_test.cpp
  encoder/qrt_sc_mb_encoder_ffmpeg_test.cpp
  encoder/qrt_encoder_core_ffmpeg_test.cpp
  encoder/qrt_sc_encoder_core_ffmpeg_test.cpp
  DEPS codec_avc
  LABELS slow
)
bd_codec_flags(codec_avc_encoder_ffmpeg_test)

# Rate control through the core on an FFmpeg-made camera clip.
bd_test(codec_avc_rate_ctrl_core_test SOURCES
  encoder/qrt_rate_ctrl_core_test.cpp
  DEPS codec_avc
  LABELS slow
)
bd_codec_flags(codec_avc_rate_ctrl_core_test)

# The screen-content core against the screen decoder.
bd_test(codec_avc_sc_encoder_core_test SOURCES encoder/qrt_sc_encoder_core_test.cpp DEPS codec_avc)
bd_codec_flags(codec_avc_sc_encoder_core_test)
