/*
 * Reads the command line into an EncodeOptions and derives the per-layer file names. ParseOptions
 * walks the arguments once and checks values as it reads them, but leaves the rules that span
 * several options, such as core switches against object options or one bit rate per layer, until
 * the end, so options may come in any order. The first fault prints a message to stderr and
 * returns false, with the fields read so far already set. ParseNumber, ParseList and ParseLayer
 * fail without a message and leave the wording to ParseOptions.
 */
#include "tools/h264_encode/encode_options.h"

#include <cstdlib>
#include <cstring>

namespace bd_tools {

// The whole text is the format string and its only conversion takes prog, so a literal percent
// sign added to it must be doubled. The ranges it quotes repeat the checks in ParseOptions by hand
// and have to change along with them.
void PrintUsage(std::FILE* to, const char* prog) {
  std::fprintf(
      to,
      "usage: %s [options] <in.y4m|in.yuv> <out.264>\n"
      "input:\n"
      "  --size WxH          the frame size of a headerless I420 input (required for it)\n"
      "  --fps N[/D]         the input frame rate (the Y4M header's, else 30)\n"
      "  --range R           the input's sample range: full or limited (the Y4M header's\n"
      "                      XCOLORRANGE tag, else limited). The stream says no range, so it\n"
      "                      is coded in studio range (luma 16-235) in every usage and mode:\n"
      "                      full-range input is converted to it (screen usages in connect\n"
      "                      mode 0 without flag 0x200 take it as it is and convert it\n"
      "                      themselves). Only screen usages in connect mode 2 with flag\n"
      "                      0x100 code full range, which they expand studio range to: their\n"
      "                      stream holds full-range samples without saying so\n"
      "  --frames N          stops after N inputs\n"
      "  --rotate N          turns the input by N quarter turns (0-3)\n"
      "the encoder object (qrtCreateEncoder, frames counted by the frame clock):\n"
      "  --usage N           0-3 camera, 4-5 screen content (0)\n"
      "  --mode N            connect mode 0-3 (0)\n"
      "  --flags N           connect flags: 0x100, 0x200 or both (0)\n"
      "  --layers L[,L...]   spatial layers WxH[@fps], lowest first (connect mode 3 takes up\n"
      "                      to four; default one layer of the input's turned size)\n"
      "  --qp N              fixed QP 0..51 of every layer (30)\n"
      "  --bitrate N[,N...]  a target bit rate in bit/s for each layer instead of a fixed QP\n"
      "  --temporal N        temporal layers 1-5 (1)\n"
      "  --profile N         profile_idc 66, 77 or 100 (100)\n"
      "  --level N           level table row 0-16, or -1: the first row that takes the layer\n"
      "                      (the default; chosen by the encoder, and here in connect mode 0,\n"
      "                      which takes no -1)\n"
      "  --refs N            reference frames 1-16 (1)\n"
      "  --ref-mode N        reference mode (1: references chosen by receiver feedback) (0)\n"
      "  --qos N             QoS level 0-2 of the sequence and the layers (mode 1: 2, else 1)\n"
      "  --complexity N      layer complexity level 0 or 1 (1)\n"
      "  --source-level N    0 or 1 (1)\n"
      "  --slice-bytes N     slices of at most N bytes\n"
      "  --intra-period S    a random-access point every S seconds (0: none)\n"
      "  --intra-kind N      0 an IDR picture, 1 a random-access picture (0)\n"
      "  --intra-qp N        QP of the random-access pictures, -1 the rate control's (-1)\n"
      "  --threads N         worker threads 1..8 (the encoder's choice)\n"
      "  --log FILE          one line per input and layer: the input's number, the layer, coded\n"
      "                      (with its bytes, average QP and picture type IDR, I or P) or dropped\n"
      "outputs:\n"
      "  --recon FILE        writes the reconstruction, visible size, I420\n"
      "  with several layers each layer goes to its own stream and reconstruction file, named\n"
      "  with .l<layer> before the extension\n"
      "coding-tool switches (straight on the encoder core, usage 0, fixed QP, no other encoder\n"
      "object option):\n"
      "  --cabac             CABAC (profiles 77 and 100); CAVLC otherwise\n"
      "  --idr N             an IDR picture every N frames (only the first)\n"
      "  --deblock I:A:B     disable_deblocking_filter_idc and the alpha and beta offsets "
      "(div2)\n"
      "  --multi-pps         one PPS per tool combination\n"
      "  --weighted          weighted prediction (profiles 77 and 100)\n"
      "  --matrices          the encoder's scaling matrices (profile 100 with --multi-pps)\n"
      "  --help              this text\n"
      "exit status: 0 when every input was coded (or dropped as the encoder chose); 1 when the\n"
      "encoder refused the options (the message names the option and the rule) or a picture, or\n"
      "the input ended inside a frame, with a frame header that is not FRAME, or without any\n"
      "frame (the outputs then hold every whole frame before the fault); 2 for a command line\n"
      "the tool does not take\n",
      prog);
}

namespace {

// Takes the whole string or nothing: empty text and trailing characters fail, and out stays
// untouched then. Base 0 lets flags be given as 0x300, but also reads 010 as octal 8. Values too
// large for a long are clamped by strtol to its limits, which lie outside every range passed here.
bool ParseNumber(const char* s, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 0);
  if (!s[0] || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// Comma-separated items, each through `one`; false when any fails or none is given.
template <class F>
bool ParseList(const char* s, F&& one) {
  std::string all = s;
  if (all.empty()) return false;
  size_t pos = 0;
  // The bound includes all.size() so that an empty item after a trailing comma still reaches one.
  // In 10000,20000 pos goes 0, 6, 12 and passes the size of 11, which ends the loop.
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    if (!one(all.substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return true;
}

// Accepts WxH or WxH@fps with nothing after it, and writes l only on success. Without a rate fps
// stays 0, which EncodeThroughObject replaces with the input's rate.
bool ParseLayer(const std::string& s, LayerOption* l) {
  int w = 0, h = 0, n = 0;
  float fps = 0;
  // %n stores the number of characters read and is not counted in the result, hence 2. For
  // 640x360@15 n is 7, the index of the @; without a rate s[n] is the terminating null, which may
  // be read.
  if (std::sscanf(s.c_str(), "%dx%d%n", &w, &h, &n) != 2) return false;
  if (s[static_cast<size_t>(n)] == '@') {
    int m = 0;
    // The rate must run to the end of the string: in 640x360@15 m is 2, and 7 + 1 + 2 equals the
    // length of 10.
    if (std::sscanf(s.c_str() + n + 1, "%f%n", &fps, &m) != 1 || fps <= 0 ||
        static_cast<size_t>(n + 1 + m) != s.size())
      return false;
  } else if (static_cast<size_t>(n) != s.size()) {
    return false;
  }
  if (w <= 0 || h <= 0 || w > Y4mReader::kMaxSide || h > Y4mReader::kMaxSide) return false;
  *l = {w, h, fps};
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, EncodeOptions* o) {
  bool object_option = false;  // an option of the encoder object other than --qp and --threads
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The argument after the option, null at the end of the command line. An option that takes a
    // value must step i past it exactly once, through num or text or by its own increment;
    // otherwise the value would be read next as a file name or an option.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Reads v as it stands, so a value such as -1 is not mistaken for an option. i moves only on
    // success.
    auto num = [&](int lo, int hi, int* out) {
      if (!v || !ParseNumber(v, lo, hi, out)) {
        std::fprintf(stderr, "%s needs a number in %d..%d\n", a.c_str(), lo, hi);
        return false;
      }
      ++i;
      return true;
    };
    auto text = [&](std::string* out) {
      if (!v) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        return false;
      }
      *out = v;
      ++i;
      return true;
    };
    // An argument that does not begin with two dashes is a file name, the first one the input and
    // the second the output, even when options stand between them.
    if (a.size() < 2 || a[0] != '-' || a[1] != '-') {
      if (o->in.empty()) {
        o->in = a;
      } else if (o->out.empty()) {
        o->out = a;
      } else {
        std::fprintf(stderr, "one input and one output only: %s\n", a.c_str());
        return false;
      }
      continue;
    }
    // Coding-tool switches.
    if (a == "--cabac") {
      // Each coding-tool switch also sets core, which the check after the loop uses to refuse
      // options of the encoder object.
      o->core = o->cabac = true;
    } else if (a == "--multi-pps") {
      o->core = o->multi_pps = true;
    } else if (a == "--weighted") {
      o->core = o->weighted = true;
    } else if (a == "--matrices") {
      o->core = o->matrices = true;
    } else if (a == "--idr") {
      o->core = true;
      if (!num(0, 1 << 30, &o->idr)) return false;
    } else if (a == "--deblock") {
      o->core = true;
      if (!v || std::sscanf(v, "%d:%d:%d", &o->deblock[0], &o->deblock[1], &o->deblock[2]) != 3 ||
          o->deblock[0] < 0 || o->deblock[0] > 2 || std::abs(o->deblock[1]) > 6 ||
          std::abs(o->deblock[2]) > 6) {
        std::fprintf(stderr, "--deblock needs I:A:B with I 0..2 and offsets -6..6\n");
        return false;
      }
      ++i;
    } else if (a == "--qp") {
      if (!num(0, 51, &o->qp)) return false;
    } else if (a == "--threads") {
      if (!num(1, 8, &o->threads)) return false;
    } else if (a == "--frames") {
      if (!num(0, 1 << 30, &o->frames)) return false;
    } else if (a == "--profile") {
      // The range is only a first bound: 70 passes here and is refused after the loop.
      if (!num(66, 100, &o->profile)) return false;
    } else if (a == "--refs") {
      if (!num(1, 16, &o->refs)) return false;
    } else if (a == "--slice-bytes") {
      if (!num(100, 1 << 24, &o->slice_bytes)) return false;
    } else if (a == "--recon") {
      if (!text(&o->recon)) return false;
    } else if (a == "--log") {
      if (!text(&o->log)) return false;
    } else if (a == "--size") {
      if (!v || std::sscanf(v, "%dx%d", &o->width, &o->height) != 2) {
        std::fprintf(stderr, "--size needs WxH\n");
        return false;
      }
      ++i;
    } else if (a == "--fps") {
      // One converted field is enough: N alone leaves fps_den as it is, while 30000/1001 sets both
      // for about 29.97 fps. Zero and negative parts are refused, so the later division has a
      // positive divisor.
      if (!v || std::sscanf(v, "%d/%d", &o->fps_num, &o->fps_den) < 1 || o->fps_num <= 0 ||
          o->fps_den <= 0) {
        std::fprintf(stderr, "--fps needs N or N/D\n");
        return false;
      }
      ++i;
    } else if (a == "--range") {
      std::string r;
      if (!text(&r)) return false;
      if (r == "full") {
        o->range = SampleRange::kFull;
      } else if (r == "limited") {
        o->range = SampleRange::kLimited;
      } else {
        std::fprintf(stderr, "--range is full or limited\n");
        return false;
      }
    } else {
      // Options of the encoder object.
      object_option = true;
      if (a == "--usage") {
        if (!num(0, 5, &o->usage)) return false;
      } else if (a == "--mode") {
        if (!num(0, 3, &o->mode)) return false;
      } else if (a == "--flags") {
        if (!num(0, 0xf00, &o->flags)) return false;
      } else if (a == "--rotate") {
        if (!num(0, 3, &o->rotation)) return false;
      } else if (a == "--temporal") {
        if (!num(1, 5, &o->temporal)) return false;
      } else if (a == "--level") {
        if (!num(-1, 16, &o->level)) return false;
      } else if (a == "--ref-mode") {
        if (!num(0, 1, &o->ref_mode)) return false;
      } else if (a == "--qos") {
        if (!num(0, 2, &o->qos)) return false;
      } else if (a == "--complexity") {
        if (!num(0, 1, &o->complexity)) return false;
      } else if (a == "--source-level") {
        if (!num(0, 1, &o->source_level)) return false;
      } else if (a == "--intra-period") {
        if (!num(0, 3600, &o->intra_period)) return false;
      } else if (a == "--intra-kind") {
        if (!num(0, 1, &o->intra_kind)) return false;
      } else if (a == "--intra-qp") {
        if (!num(-1, 51, &o->intra_qp)) return false;
      } else if (a == "--layers") {
        // A second --layers replaces the first instead of adding to it.
        o->layers.clear();
        // Items are appended while the list is read and their number is checked at the end;
        // EncodeThroughObject has room for four reconstruction records.
        if (!v || !ParseList(v, [&](const std::string& s) {
              LayerOption l;
              if (!ParseLayer(s, &l)) return false;
              o->layers.push_back(l);
              return true;
            }) || o->layers.size() > 4) {
          std::fprintf(stderr, "--layers needs one to four WxH[@fps]\n");
          return false;
        }
        ++i;
      } else if (a == "--bitrate") {
        o->bitrates.clear();
        if (!v || !ParseList(v, [&](const std::string& s) {
              int b = 0;
              if (!ParseNumber(s.c_str(), 10000, 200000000, &b)) return false;
              o->bitrates.push_back(b);
              return true;
            })) {
          std::fprintf(stderr, "--bitrate needs bit rates of 10000..200000000\n");
          return false;
        }
        ++i;
      } else {
        std::fprintf(stderr, "unknown option %s\n", a.c_str());
        return false;
      }
    }
  }
  if (o->in.empty() || o->out.empty()) {
    std::fprintf(stderr, "an input and an output are needed\n");
    return false;
  }
  if (o->profile != 66 && o->profile != 77 && o->profile != 100) {
    std::fprintf(stderr, "--profile is 66, 77 or 100\n");
    return false;
  }
  // --log is tested apart because its branch does not set object_option. Options such as --qp,
  // --threads, --refs, --recon and --range serve both ways of encoding and pass.
  if (o->core && (object_option || !o->log.empty())) {
    std::fprintf(stderr,
                 "coding-tool switches code on the encoder core: no encoder object option\n");
    return false;
  }
  // No --layers means the one layer that EncodeThroughObject adds, so a single bit rate is
  // expected then. That function indexes bitrates by layer and relies on this match.
  const size_t layers = o->layers.empty() ? 1 : o->layers.size();
  if (!o->bitrates.empty() && o->bitrates.size() != layers) {
    std::fprintf(stderr, "--bitrate needs one rate per layer (%zu)\n", layers);
    return false;
  }
  return true;
}

// Puts .l and the layer number before the extension, or leaves path alone for a single layer:
// out.264 becomes out.l1.264 for layer 1 of 2.
std::string LayerPath(const std::string& path, int k, int n) {
  if (n <= 1) return path;
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: for dir.x/out the suffix goes at the end,
  // giving dir.x/out.l1.
  const size_t at = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                        ? path.size()
                        : dot;
  return path.substr(0, at) + ".l" + std::to_string(k) + path.substr(at);
}

}  // namespace bd_tools
