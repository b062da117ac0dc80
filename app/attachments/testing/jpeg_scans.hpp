// JPEGs with a chosen scan layout, written by libjpeg at run time for the
// attachment tests, the benchmark and the fuzz seeds: progressive or
// sequential, Huffman or arithmetic coding, any number of components with
// their sampling factors, restart intervals, and a scan script of any
// length. The pixels are flat grey, so each scan of a progressive file is
// little more than an end-of-band run: a few bytes of file for a full pass
// of the decoder; or the file is written from coefficients, with every
// block's last coefficient set, or every one.
#pragma once

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <algorithm>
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
  unsigned restart_interval = 0;      // in MCUs; 0: no restart markers
  bool optimized_huffman = false;     // tables made for the file, not the standard ones
};

// One scan of `components` over the coefficients ss to se, at the
// successive-approximation bits ah and al.
inline jpeg_scan_info scan(const std::vector<int>& components, int ss, int se, int ah, int al) {
  jpeg_scan_info s{};
  s.comps_in_scan = static_cast<int>(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) s.component_index[i] = components[i];
  s.Ss = ss;
  s.Se = se;
  s.Ah = ah;
  s.Al = al;
  return s;
}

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
    if (static_cast<int>(scans.size()) < count) scans.push_back(scan(comps, ss, se, ah, al));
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
  for (int c = 0; c < components; ++c) scans.push_back(scan({c}, 0, 63, 0, 0));
  return scans;
}

// A compressor set up for `layout`, writing into `out`; a layout libjpeg
// refuses is a mistake in the test itself.
inline void start_layout(jpeg_compress_struct& cinfo, jpeg_error_mgr& jerr,
                         const JpegLayout& layout, unsigned char** out, unsigned long* out_size) {
  cinfo.err = jpeg_std_error(&jerr);
  jerr.error_exit = [](j_common_ptr info) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    std::fprintf(stderr, "encode_layout: %s\n", text);
    std::abort();
  };
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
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
  cinfo.restart_interval = layout.restart_interval;
  cinfo.optimize_coding = layout.optimized_huffman ? TRUE : FALSE;
  if (!layout.scans.empty()) {
    cinfo.scan_info = layout.scans.data();
    cinfo.num_scans = static_cast<int>(layout.scans.size());
  } else if (layout.progressive) {
    jpeg_simple_progression(&cinfo);
  }
}

// The compressed bytes. The destination moves and sizes its buffer until
// the compression finishes, so both are read only after it.
inline std::string finish_layout(jpeg_compress_struct& cinfo, unsigned char** out,
                                 unsigned long* out_size) {
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(*out), *out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(*out);
  return bytes;
}

inline std::string encode_layout(const JpegLayout& layout) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  start_layout(cinfo, jerr, layout, &out, &out_size);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(layout.width) * layout.components, 128);
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
  return finish_layout(cinfo, &out, &out_size);
}

// The layout written from its coefficients rather than from pixels, each
// block's 64 (in zig-zag order) set by `fill`.
template <typename Fill>
std::string encode_coefficients(const JpegLayout& layout, Fill fill) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  start_layout(cinfo, jerr, layout, &out, &out_size);
  int max_h = 1, max_v = 1;
  for (int c = 0; c < cinfo.num_components; ++c) {
    max_h = std::max(max_h, cinfo.comp_info[c].h_samp_factor);
    max_v = std::max(max_v, cinfo.comp_info[c].v_samp_factor);
  }
  std::vector<jvirt_barray_ptr> arrays(static_cast<std::size_t>(cinfo.num_components));
  std::vector<std::pair<JDIMENSION, JDIMENSION>> blocks(arrays.size());
  auto up = [](long a, long b) { return (a + b - 1) / b; };
  for (int c = 0; c < cinfo.num_components; ++c) {
    const auto& comp = cinfo.comp_info[c];
    long across = up(up(layout.width * comp.h_samp_factor, 8L * max_h), comp.h_samp_factor);
    long down = up(up(layout.height * comp.v_samp_factor, 8L * max_v), comp.v_samp_factor);
    blocks[c] = {static_cast<JDIMENSION>(across * comp.h_samp_factor),
                 static_cast<JDIMENSION>(down * comp.v_samp_factor)};
    arrays[c] = cinfo.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                               TRUE, blocks[c].first, blocks[c].second,
                                               static_cast<JDIMENSION>(comp.v_samp_factor));
  }
  cinfo.mem->realize_virt_arrays(reinterpret_cast<j_common_ptr>(&cinfo));
  for (std::size_t c = 0; c < arrays.size(); ++c) {
    for (JDIMENSION y = 0; y < blocks[c].second; ++y) {
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo),
                                                      arrays[c], y, 1, TRUE);
      for (JDIMENSION x = 0; x < blocks[c].first; ++x) fill(row[0][x]);
    }
  }
  jpeg_write_coefficients(&cinfo, arrays.data());
  return finish_layout(cinfo, &out, &out_size);
}

// Every block of every component holds `last` in its last coefficient (the
// highest frequency in zig-zag order) and nothing else. Costliest for the
// Huffman decoder per bit of file: each scan over the block's band walks all
// of it.
inline std::string encode_last_coefficient(const JpegLayout& layout, JCOEF last) {
  return encode_coefficients(layout, [last](JCOEF* block) {
    std::fill(block, block + DCTSIZE2, JCOEF{0});
    block[DCTSIZE2 - 1] = last;
  });
}

// Every coefficient of every block holds `value`. Costliest for the
// arithmetic decoder: each coefficient of magnitude 2^n takes about 2n
// decisions, and when all are alike the adaptive coder spends next to
// nothing of the file on them.
inline std::string encode_every_coefficient(const JpegLayout& layout, JCOEF value) {
  return encode_coefficients(layout,
                             [value](JCOEF* block) { std::fill(block, block + DCTSIZE2, value); });
}

// Offsets of a stream's SOS markers, found by walking its segments and
// skipping each scan's entropy-coded data.
inline std::vector<std::size_t> scan_offsets(const std::string& jpeg) {
  std::vector<std::size_t> found;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  std::size_t p = 2;
  while (p + 4 <= jpeg.size()) {
    if (at(p) != 0xFF || at(p + 1) == 0xFF) {
      ++p;
      continue;
    }
    unsigned m = at(p + 1);
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (m == 0xD9) break;
    if (m == 0xDA) found.push_back(p);
    p += 2 + (static_cast<std::size_t>(at(p + 2)) << 8 | at(p + 3));
  }
  return found;
}

// Where scan `index`'s entropy-coded data ends: its first marker that is
// not a restart marker.
inline std::size_t scan_end(const std::string& jpeg, std::size_t index) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  std::size_t sos = scan_offsets(jpeg).at(index);
  std::size_t p = sos + 2 + (static_cast<std::size_t>(at(sos + 2)) << 8 | at(sos + 3));
  for (; p + 1 < jpeg.size(); ++p) {
    if (at(p) == 0xFF && at(p + 1) != 0x00 && at(p + 1) != 0xFF &&
        !(at(p + 1) >= 0xD0 && at(p + 1) <= 0xD7))
      return p;
  }
  return jpeg.size();
}

// The stream with its scans from `first` on (each with the tables written
// before it) written again, in order and round again, until it holds
// `total` scans: more scans than an encoder's script check lets through.
// Every scan of arithmetic coding starts its statistics afresh, and every
// Huffman-coded one its tables, so each copy decodes as the original did.
inline std::string with_scans_cycled(const std::string& jpeg, std::size_t first,
                                     std::size_t total) {
  std::size_t have = scan_offsets(jpeg).size();
  std::vector<std::string> chunks;
  for (std::size_t i = first; i < have; ++i) {
    std::size_t from = i == 0 ? scan_offsets(jpeg)[0] : scan_end(jpeg, i - 1);
    chunks.push_back(jpeg.substr(from, scan_end(jpeg, i) - from));
  }
  std::string out = jpeg.substr(0, scan_end(jpeg, have - 1));
  for (std::size_t i = 0; have + i < total; ++i) out += chunks[i % chunks.size()];
  return out + "\xFF\xD9";
}

// libjpeg's own progression for `components` components, as the encoder
// writes it by default.
inline std::vector<jpeg_scan_info> simple_progression(int components) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1   ? JCS_GRAYSCALE
                         : components == 3 ? JCS_RGB
                         : components == 4 ? JCS_CMYK
                                           : JCS_UNKNOWN;
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  std::vector<jpeg_scan_info> scans(cinfo.scan_info, cinfo.scan_info + cinfo.num_scans);
  jpeg_destroy_compress(&cinfo);
  return scans;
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
