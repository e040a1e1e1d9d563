#!/usr/bin/env python3
"""Turns the SILK constant tables (plain numbers, one table per .txt file, in tables/) into
silk_tables.h/.cpp.

Run once from this folder when a table changes:
    python3 gen_tables.py
"""
import os
import re
import sys

# (C name, file, element type, layout)
#   flat     every number in row order
#   rows     a two-dimensional array, rows as in the file
#   shell    rows of variable length whose leading total is dropped, flattened
#   vectors  NLSF code vectors: the stage and index columns dropped, flattened
#   nocol0   a two-dimensional array without the first column
TABLES = [
    ("silk_cdf_sampling_rate", "cdf_sampling_rate", "uint16_t", "flat"),
    ("silk_cdf_type_offset_first", "cdf_type_offset_first", "uint16_t", "flat"),
    ("silk_cdf_type_offset_joint", "cdf_type_offset_joint", "uint16_t", "rows"),
    ("silk_cdf_gain_independent", "cdf_gain_independent", "uint16_t", "rows"),
    ("silk_cdf_gain_delta", "cdf_gain_delta", "uint16_t", "flat"),
    ("silk_cdf_nlsf_interpolation", "cdf_nlsf_interpolation", "uint16_t", "flat"),
    ("silk_cdf_pitch_lag_8khz", "cdf_pitch_lag_8khz", "uint16_t", "flat"),
    ("silk_cdf_pitch_lag_12khz", "cdf_pitch_lag_12khz", "uint16_t", "flat"),
    ("silk_cdf_pitch_lag_16khz", "cdf_pitch_lag_16khz", "uint16_t", "flat"),
    ("silk_cdf_pitch_lag_24khz", "cdf_pitch_lag_24khz", "uint16_t", "flat"),
    ("silk_cdf_pitch_contour", "cdf_pitch_contour", "uint16_t", "flat"),
    ("silk_cdf_pitch_contour_8khz", "cdf_pitch_contour_8khz", "uint16_t", "flat"),
    ("silk_cdf_ltp_periodicity", "cdf_ltp_periodicity", "uint16_t", "flat"),
    ("silk_cdf_ltp_gain_periodicity0", "cdf_ltp_gain_periodicity0", "uint16_t", "flat"),
    ("silk_cdf_ltp_gain_periodicity1", "cdf_ltp_gain_periodicity1", "uint16_t", "flat"),
    ("silk_cdf_ltp_gain_periodicity2", "cdf_ltp_gain_periodicity2", "uint16_t", "flat"),
    ("silk_cdf_ltp_scale", "cdf_ltp_scale", "uint16_t", "flat"),
    ("silk_cdf_seed", "cdf_seed", "uint16_t", "flat"),
    ("silk_cdf_rate_level", "cdf_rate_level", "uint16_t", "rows"),
    ("silk_cdf_pulses_per_block", "cdf_pulses_per_block", "uint16_t", "rows"),
    ("silk_cdf_lsb", "cdf_lsb", "uint16_t", "flat"),
    ("silk_cdf_sign", "cdf_sign", "uint16_t", "flat"),
    ("silk_cdf_vad_flag", "cdf_vad_flag", "uint16_t", "flat"),
    ("silk_cdf_frame_termination", "cdf_frame_termination", "uint16_t", "flat"),
    ("silk_cdf_shell_split_2", "cdf_shell_split_2", "uint16_t", "shell"),
    ("silk_cdf_shell_split_4", "cdf_shell_split_4", "uint16_t", "shell"),
    ("silk_cdf_shell_split_8", "cdf_shell_split_8", "uint16_t", "shell"),
    ("silk_cdf_shell_split_16", "cdf_shell_split_16", "uint16_t", "shell"),
    ("silk_shell_table_offsets", "shell_table_offsets", "int16_t", "flat"),
    ("silk_pitch_contour", "pitch_contour", "int8_t", "rows"),
    ("silk_pitch_contour_8khz", "pitch_contour_8khz", "int8_t", "rows"),
    ("silk_ltp_codebook_periodicity0_q14", "ltp_codebook_periodicity0_q14", "int16_t", "flat"),
    ("silk_ltp_codebook_periodicity1_q14", "ltp_codebook_periodicity1_q14", "int16_t", "flat"),
    ("silk_ltp_codebook_periodicity2_q14", "ltp_codebook_periodicity2_q14", "int16_t", "flat"),
    ("silk_ltp_scales_q14", "ltp_scales_q14", "int16_t", "flat"),
    ("silk_quantisation_offsets_q10", "quantisation_offsets_q10", "int16_t", "rows"),
    ("silk_decoder_lowcut_q13", "decoder_lowcut_biquad_q13", "int16_t", "nocol0"),
    ("silk_lsf_cos_table_q12", "lsf_cos_table_q12", "int32_t", "flat"),
    ("silk_sigmoid_table_q15", "sigmoid_q15", "int32_t", "rows"),
    ("silk_plc_attenuation_q15", "plc_attenuation_q15", "int16_t", "rows"),
    ("silk_resampler_allpass_q16", "resampler_allpass_q16", "int16_t", "rows"),
    ("silk_resampler_up2_hq_notch", "resampler_up2_hq_notch", "int16_t", "flat"),
    ("silk_resampler_frac_fir_144", "resampler_frac_fir_144", "int16_t", "rows"),
    ("silk_resampler_arma4_to_441", "resampler_arma4_to_441", "int16_t", "nocol0"),
    ("silk_resampler_down_fir_3_4", "resampler_down_fir_3_4", "int16_t", "flat"),
    ("silk_resampler_down_fir_2_3", "resampler_down_fir_2_3", "int16_t", "flat"),
    ("silk_resampler_down_fir_1_2", "resampler_down_fir_1_2", "int16_t", "flat"),
    ("silk_resampler_down_fir_3_8", "resampler_down_fir_3_8", "int16_t", "flat"),
    ("silk_resampler_down_fir_1_3", "resampler_down_fir_1_3", "int16_t", "flat"),
]
# Encoder-only tables.
TABLES += [
    ("silk_gain_quant_constants", "gain_quant_constants", "int32_t", "flat"),
    ("silk_ltp_gain_rates_q6", "ltp_gain_rates_q6", "int16_t", "flat"),
    ("silk_ltp_gain_middle_avg_rd_q14", "ltp_gain_middle_avg_rd_q14", "int32_t", "flat"),
    ("silk_ltp_scale_thresholds_q15", "ltp_scale_thresholds_q15", "int32_t", "flat"),
    ("silk_max_pulses", "max_pulses", "int32_t", "flat"),
    ("silk_pitch_lag_range_stage3", "pitch_lag_range_stage3", "int8_t", "rows"),
    ("silk_pitch_stage3_contour_subset", "pitch_stage3_contour_subset", "int8_t", "rows"),
    ("silk_pulses_per_block_bits_q6", "pulses_per_block_bits_q6", "int16_t", "rows"),
    ("silk_rate_level_bits_q6", "rate_level_bits_q6", "int16_t", "rows"),
    ("silk_resampler_down_lq_1_3", "resampler_down_lq_1_3", "int16_t", "flat"),
    ("silk_resampler_down_lq_2_3", "resampler_down_lq_2_3", "int16_t", "flat"),
    ("silk_snr_table_q1", "snr_table_q1", "int32_t", "flat"),
    ("silk_swb_detect_highpass_q13", "swb_detect_highpass_q13", "int16_t", "rows"),
    ("silk_target_rate_bps", "target_rate_bps", "int32_t", "rows"),
    ("silk_transition_lowpass_q28", "transition_lowpass_q28", "int32_t", "rows"),
    ("silk_vad_tilt_weights", "vad_tilt_weights", "int32_t", "flat"),
]
for order in (10, 16):
    for kind in ("voiced", "unvoiced"):
        base = f"nlsf_cb_order{order}_{kind}"
        TABLES += [
            (f"silk_{base}_cdf", f"{base}_cdf", "uint16_t", "flat"),
            (f"silk_{base}_stages", f"{base}_stages", "int16_t", "rows"),
            (f"silk_{base}_vectors_q15", f"{base}_vectors_q15", "int16_t", "vectors"),
            (f"silk_{base}_min_spacing_q15", f"{base}_min_spacing_q15", "int16_t", "flat"),
            (f"silk_{base}_rates_q5", f"{base}_rates_q5", "int16_t", "flat"),
        ]


def read(path):
    comments, rows = [], []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("#"):
                comments.append(line[1:].strip())
            else:
                rows.append([int(v) for v in line.split()])
    return comments, rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "tables")
    decls, defs = [], []
    for name, stem, ctype, layout in TABLES:
        comments, rows = read(os.path.join(src, stem + ".txt"))
        title = comments[0]
        start = None
        for c in comments:
            m = re.search(r"Search start index \(decoder\): (\d+)", c)
            if m:
                start = int(m.group(1))
        if layout == "shell":
            rows = [r[1:] for r in rows]
        elif layout == "vectors":
            rows = [r[2:] for r in rows]
        elif layout == "nocol0":
            rows = [r[1:] for r in rows]
        two_d = layout in ("rows", "nocol0")
        if two_d and len({len(r) for r in rows}) != 1:
            raise SystemExit(f"{stem}: rows differ in length")
        flat = [v for r in rows for v in r]
        dims = f"[{len(rows)}][{len(rows[0])}]" if two_d else f"[{len(flat)}]"
        decls.append(f"// {title}\nextern const {ctype} {name}{dims};")
        if start is not None:
            decls.append(f"inline constexpr int {name}_start = {start};")
        body = []
        for r in rows:
            text = ", ".join(str(v) for v in r)
            body.append(("  {" + text + "}," if two_d else "  " + text + ","))
        defs.append(f"const {ctype} {name}{dims} = {{\n" + "\n".join(body) + "\n};\n")

    head = ("// Generated by gen_tables.py from the SILK constant tables; do not edit.\n"
            "#pragma once\n\n#include <cstdint>\n\n")
    with open(os.path.join(here, "silk_tables.h"), "w") as f:
        f.write(head + "\n\n".join(decls) + "\n")
    with open(os.path.join(here, "silk_tables.cpp"), "w") as f:
        f.write("// Generated by gen_tables.py from the SILK constant tables; do not edit.\n"
                "#include \"silk/silk_tables.h\"\n\n"
                "// Rows stay as written, one per entry.\n// clang-format off\n\n" + "\n".join(defs))


if __name__ == "__main__":
    main()
