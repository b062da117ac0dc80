// JPEGs with a chosen scan layout, written by libjpeg at run time for the
// attachment tests, the benchmark and the fuzz seeds: progressive or
// sequential, Huffman or arithmetic coding, any number of components with
// their sampling factors, and a scan script of any length. The pixels are
// flat grey, so each scan of a progressive file is little more than an
// end-of-band run: a few bytes of file for a full pass of the decoder.
#pragma once

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <string>
#include <utility>
#include <vector>

namespace zarn::commands::attachments::testing {

struct JpegLayout {
  int width = 64;
  int height = 64;
  int components = 3;                         // 1 grey, 3 YCbCr, 4 CMYK, other counts as they are
  std::vector<std::pair<int, int>> sampling;  // h, v per component; empty: 1 x 1 each
  bool arithmetic = false;
  bool progressive = true;
  std::vector<jpeg_scan_info> scans;  // empty: libjpeg's own script
};

// The first `count` scans of a script that sends every coefficient of every
// component in bands of one coefficient and bit levels of one bit, `levels`
// levels deep (at most 11: libjpeg's encoder shifts by at most 10 bits, its
// decoder by 13): the DC levels first (one scan per level holding
// every component, up to four), then per component every AC coefficient at
// each level. A prefix is itself a valid progression. A count above
// components x 64 x levels is clipped to it.
inline std::vector<jpeg_scan_info> banded_script(int components, int levels, int count) {
  std::vector<jpeg_scan_info> scans;
  auto add = [&](std::vector<int> comps, int ss, int se, int ah, int al) {
    if (static_cast<int>(scans.size()) >= count) return;
    jpeg_scan_info s{};
    s.comps_in_scan = static_cast<int>(comps.size());
    for (std::size_t i = 0; i < comps.size(); ++i) s.component_index[i] = comps[i];
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    scans.push_back(s);
  };
  for (int al = levels - 1; al >= 0; --al) {
    int ah = al == levels - 1 ? 0 : al + 1;
    for (int first = 0; first < components; first += 4) {
      std::vector<int> comps;
      for (int c = first; c < components && c < first + 4; ++c) comps.push_back(c);
      add(comps, 0, 0, ah, al);
    }
  }
  for (int c = 0; c < components; ++c)
    for (int al = levels - 1; al >= 0; --al)
      for (int k = 1; k < 64; ++k) add({c}, k, k, al == levels - 1 ? 0 : al + 1, al);
  return scans;
}

// One scan per component, in order: the sequential layout that is not
// interleaved.
inline std::vector<jpeg_scan_info> component_scans(int components) {
  std::vector<jpeg_scan_info> scans;
  for (int c = 0; c < components; ++c) {
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    s.component_index[0] = c;
    s.Ss = 0;
    s.Se = 63;
    scans.push_back(s);
  }
  return scans;
}

inline std::string encode_layout(const JpegLayout& layout) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  // A layout libjpeg refuses is a mistake in the test itself.
  jerr.error_exit = [](j_common_ptr info) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    std::fprintf(stderr, "encode_layout: %s\n", text);
    std::abort();
  };
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(layout.width);
  cinfo.image_height = static_cast<JDIMENSION>(layout.height);
  cinfo.input_components = layout.components;
  cinfo.in_color_space = layout.components == 1   ? JCS_GRAYSCALE
                         : layout.components == 3 ? JCS_RGB
                         : layout.components == 4 ? JCS_CMYK
                                                  : JCS_UNKNOWN;
  jpeg_set_defaults(&cinfo);
  for (std::size_t c = 0; c < layout.sampling.size(); ++c) {
    cinfo.comp_info[c].h_samp_factor = layout.sampling[c].first;
    cinfo.comp_info[c].v_samp_factor = layout.sampling[c].second;
  }
  if (layout.sampling.empty()) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  cinfo.arith_code = layout.arithmetic ? TRUE : FALSE;
  if (!layout.scans.empty()) {
    cinfo.scan_info = layout.scans.data();
    cinfo.num_scans = static_cast<int>(layout.scans.size());
  } else if (layout.progressive) {
    jpeg_simple_progression(&cinfo);
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(layout.width) * layout.components, 128);
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

// The stream with its last scan (from its SOS marker up to EOI) written
// `extra` more times: scans the decoder meets again, with nothing new in
// them.
inline std::string with_last_scan_repeated(const std::string& jpeg, int extra) {
  std::size_t sos = jpeg.rfind("\xFF\xDA");
  std::size_t eoi = jpeg.size() - 2;
  std::string scan = jpeg.substr(sos, eoi - sos);
  std::string out = jpeg.substr(0, eoi);
  for (int i = 0; i < extra; ++i) out += scan;
  return out + "\xFF\xD9";
}

}  // namespace zarn::commands::attachments::testing
