// Reads, writes and WebSocket frames over an established TLS connection, for the
// benchmark's load client and bare servers.
#pragma once

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tls_io {

inline bool writeAll(SSL* ssl, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `length` bytes; false when the connection ends first.
inline bool readExactly(SSL* ssl, unsigned char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const int n = SSL_read(ssl, out + done, static_cast<int>(length - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One final frame with the given opcode; masked as a client sends it, or not, as a
// server does.
inline std::string frame(int opcode, const std::string& payload, bool masked) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  const size_t length = payload.size();
  if (length < 126) {
    out.push_back(static_cast<char>(maskBit | static_cast<char>(length)));
  } else if (length < 65536) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  if (!masked) return out + payload;
  unsigned char mask[4];
  RAND_bytes(mask, sizeof mask);
  out.append(reinterpret_cast<char*>(mask), 4);
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

// One frame, masked or not: its opcode and its payload, unmasked. False when the
// connection ends first or the payload is over 16 MiB.
inline bool readFrame(SSL* ssl, int& opcode, std::string& payload) {
  unsigned char header[2];
  if (!readExactly(ssl, header, 2)) return false;
  opcode = header[0] & 0x0F;
  uint64_t size = header[1] & 0x7F;
  if (size == 126 || size == 127) {
    unsigned char extended[8];
    const size_t bytes = size == 126 ? 2 : 8;
    if (!readExactly(ssl, extended, bytes)) return false;
    size = 0;
    for (size_t i = 0; i < bytes; ++i) size = (size << 8) | extended[i];
  }
  if (size > (1u << 24)) return false;
  unsigned char mask[4] = {0, 0, 0, 0};
  if ((header[1] & 0x80) && !readExactly(ssl, mask, 4)) return false;
  payload.assign(static_cast<size_t>(size), '\0');
  if (!readExactly(ssl, reinterpret_cast<unsigned char*>(payload.data()), payload.size())) return false;
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return true;
}

}  // namespace tls_io
