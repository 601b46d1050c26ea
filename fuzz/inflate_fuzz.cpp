// inflib.mod's inflate on random and mutated streams, against the host's
// zlib run the same way: the same answer to every inflate call, the same
// counters and message, the same output; and inflateEnd gives every heap
// block back. Input: window bits (zlib, gzip, raw or automatic), input and
// output piece sizes, the flush mode, then the stream.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "guest_session.h"

using quoll::fuzz::finding;

namespace {

// The 1.2.1 z_stream on i386.
enum : uint32_t { kNextIn = 0, kAvailIn = 4, kTotalIn = 8, kNextOut = 12, kAvailOut = 16, kTotalOut = 20,
                  kMsg = 24, kAdler = 48, kStreamSize = 56 };
// Both ends of a run are bounded: longer input is rejected on entry, and a stream that inflates to
// more than kMaxOut is compared only up to there.
constexpr uint32_t kMaxIn = 64u << 10, kMaxOut = 256u << 10;

struct State {
  quoll::fuzz::Session s{"harness_inflib.exe"};
  // The Session must come first, because the constructor allocates from its process. These buffers
  // are reused by every input, so they are already counted when an input takes its first heap
  // block count.
  uint32_t strm = 0, in = 0, out = 0, version = 0;
  State() {
    strm = s.p->alloc(kStreamSize);
    in = s.p->alloc(kMaxIn);
    out = s.p->alloc(kMaxOut);
    version = s.p->str("1.2.1");
  }
};

// The -1 is a mark for raw, not an amount to add: zlib takes raw streams as negative window bits.
// For example, 0x1D gives 15 + 16 = 31 (gzip), and 0x1E gives -15.
int window_bits(uint8_t b) {
  static const int kinds[] = {0, 16, -1, 32};  // zlib, gzip, raw, automatic (zlib or gzip)
  int bits = 8 + (b >> 2) % 8;                    // 8 to 15
  int k = kinds[b & 3];
  return k < 0 ? -bits : bits + k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State st;
  if (size < 4 || size - 4 > kMaxIn) return 0;
  const int wbits = window_bits(data[0]);
  // Pieces are never empty: 1 to 1021 bytes in, 1 to 16321 bytes out.
  const uint32_t in_piece = 1 + data[1] * 4u, out_piece = 1 + data[2] * 64u;
  const int flush = (data[3] & 1) ? Z_SYNC_FLUSH : Z_NO_FLUSH;
  const uint8_t* stream = data + 4;
  const uint32_t n = static_cast<uint32_t>(size - 4);
  auto& p = *st.s.p;
  const std::string what = "a stream of " + std::to_string(n) + " bytes, window bits " + std::to_string(wbits);

  size_t blocks0 = p.process().heap->live_blocks();
  // Clears what the last input left; zero allocator fields ask zlib for its default ones, as h{}
  // does on the host.
  p.write(st.strm, std::vector<uint8_t>(kStreamSize, 0));
  p.write(st.in, std::span<const uint8_t>(stream, n));
  int32_t g_rc = static_cast<int32_t>(st.s.call("inflateInit2_", {st.strm, static_cast<uint32_t>(wbits), st.version, kStreamSize}, what));
  z_stream h{};
  int h_rc = inflateInit2(&h, wbits);
  if (g_rc != h_rc) finding("inflateInit2 answers " + std::to_string(g_rc) + ", the host " + std::to_string(h_rc));
  if (h_rc != Z_OK) return 0;
  std::vector<uint8_t> host_out(kMaxOut);

  uint32_t fed = 0, out_pos = 0;
  for (int round = 0; round < 100000; ++round) {
    // The guest's count decides for both sides, since the check after each call has shown the two
    // equal.
    if (p.u32(st.strm + kAvailIn) == 0 && fed < n) {
      uint32_t k = std::min(in_piece, n - fed);
      p.set_u32(st.strm + kNextIn, st.in + fed);
      p.set_u32(st.strm + kAvailIn, k);
      h.next_in = const_cast<Bytef*>(stream + fed);
      h.avail_in = k;
      fed += k;
    }
    // The last piece shrinks to fit: with pieces of 16321, sixteen fill 261136 bytes and the
    // seventeenth gets 1008.
    uint32_t give = std::min(out_piece, kMaxOut - out_pos);
    p.set_u32(st.strm + kNextOut, st.out + out_pos);
    p.set_u32(st.strm + kAvailOut, give);
    h.next_out = host_out.data() + out_pos;
    h.avail_out = give;
    int32_t g = static_cast<int32_t>(st.s.call("inflate", {st.strm, static_cast<uint32_t>(flush)}, what));
    int hr = inflate(&h, flush);
    std::string step = what + ", call " + std::to_string(round);
    if (g != hr) finding("inflate answers " + std::to_string(g) + ", the host " + std::to_string(hr) + ", " + step);
    if (p.u32(st.strm + kAvailIn) != h.avail_in || p.u32(st.strm + kAvailOut) != h.avail_out ||
        p.u32(st.strm + kTotalIn) != h.total_in || p.u32(st.strm + kTotalOut) != h.total_out)
      finding("inflate's counters differ from the host's, " + step);
    uint32_t msg = p.u32(st.strm + kMsg);
    std::string g_msg = msg ? p.read_str(msg, 200) : "";
    if (g_msg != (h.msg ? h.msg : "")) finding("inflate's message \"" + g_msg + "\" differs from the host's, " + step);
    out_pos += give - h.avail_out;
    // Z_BUF_ERROR only means no progress was possible, so the loop goes on while more input or
    // output room can still be given.
    if (hr == Z_STREAM_END || hr == Z_NEED_DICT || (hr < 0 && hr != Z_BUF_ERROR)) break;
    bool input_done = h.avail_in == 0 && fed >= n;
    if (hr == Z_BUF_ERROR && (input_done || out_pos == kMaxOut)) break;
    // Spare output room means inflate holds nothing back, so with all input used the stream is
    // simply cut short.
    if (hr == Z_OK && input_done && h.avail_out > 0) break;
    if (out_pos == kMaxOut) break;
  }
  if (p.u32(st.strm + kAdler) != static_cast<uint32_t>(h.adler)) finding("the check value differs, " + what);
  if (p.read(st.out, out_pos) != std::vector<uint8_t>(host_out.begin(), host_out.begin() + out_pos))
    finding("the output differs from the host's, " + what);
  int32_t g_end = static_cast<int32_t>(st.s.call("inflateEnd", {st.strm}, what));
  if (g_end != inflateEnd(&h)) finding("inflateEnd answers differ, " + what);
  // The count was taken before inflateInit2_, so the state and window must both be gone by now.
  if (p.process().heap->live_blocks() != blocks0) finding("inflateEnd left heap blocks, " + what);
  return 0;
}
