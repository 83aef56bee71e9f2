#include "drel-sync/crypto/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "drel-sync/crypto/secret_key.h"

namespace drel::sync {
namespace {

constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// zlib counts in uInt; longer buffers go in pieces.
constexpr std::size_t kZlibPiece = UINT_MAX;

[[noreturn]] void zlib_failed() {
  std::fputs("[drel-sync] zlib 初始化失败\n", stderr);
  std::abort();
}

// Grows a buffer of plaintext without leaving a copy in freed memory.
void grow(utils::Bytes& buffer, std::size_t size) {
  utils::Bytes bigger(size);
  std::copy(buffer.begin(), buffer.end(), bigger.begin());
  wipe(buffer);
  buffer.swap(bigger);
}

}  // namespace

std::optional<utils::Bytes> deflate_raw_within(utils::ByteView input, std::size_t max_output) {
  z_stream s{};
  if (deflateInit2(&s, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) zlib_failed();
  // One spare byte tells "exactly at the limit" from "past it".
  utils::Bytes out(max_output + 1);
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (s.avail_in == 0) {
      std::size_t n = std::min(kZlibPiece, input.size() - in_at);
      s.next_in = const_cast<Bytef*>(input.data() + in_at);
      s.avail_in = static_cast<uInt>(n);
      in_at += n;
    }
    if (s.avail_out == 0) {
      if (out_at == out.size()) break;
      std::size_t n = std::min(kZlibPiece, out.size() - out_at);
      s.next_out = out.data() + out_at;
      s.avail_out = static_cast<uInt>(n);
      out_at += n;
    }
    rc = deflate(&s, in_at == input.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  std::size_t produced = out_at - s.avail_out;
  deflateEnd(&s);
  if (rc != Z_STREAM_END || produced > max_output) return std::nullopt;
  out.resize(produced);
  return out;
}

utils::Bytes deflate_raw(utils::ByteView input) {
  std::size_t bound = input.size() + input.size() / 1000 + 64 + (input.size() >> 12) + (input.size() >> 14);
  if (auto out = deflate_raw_within(input, bound)) return std::move(*out);
  zlib_failed();
}

std::optional<utils::Bytes> inflate_raw(utils::ByteView input, std::size_t cap) {
  z_stream s{};
  if (inflateInit2(&s, kRawWindowBits) != Z_OK) zlib_failed();
  utils::Bytes out;
  std::size_t capacity = std::min(cap + 1, std::max<std::size_t>(input.size() * 4, 4096));
  out.resize(capacity);
  std::size_t in_at = 0;
  std::size_t produced = 0;
  int rc = Z_OK;
  bool ok = false;
  for (;;) {
    if (s.avail_in == 0 && in_at < input.size()) {
      std::size_t n = std::min(kZlibPiece, input.size() - in_at);
      s.next_in = const_cast<Bytef*>(input.data() + in_at);
      s.avail_in = static_cast<uInt>(n);
      in_at += n;
    }
    if (produced == out.size()) {
      if (out.size() > cap) break;  // one byte past the cap: refused
      grow(out, std::min(cap + 1, out.size() * 2));
    }
    std::size_t room = std::min(kZlibPiece, out.size() - produced);
    s.next_out = out.data() + produced;
    s.avail_out = static_cast<uInt>(room);
    rc = inflate(&s, Z_NO_FLUSH);
    produced += room - s.avail_out;
    if (rc == Z_STREAM_END) {
      ok = produced <= cap && s.avail_in == 0 && in_at == input.size();
      break;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress possible: either the input ran out before the end of the stream, or
      // the output is full (handled by the resize above on the next pass).
      if (s.avail_in == 0 && in_at == input.size()) break;
      if (produced < out.size()) break;
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&s);
  if (!ok) {
    wipe(out);
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace drel::sync
