/*
 * Hands results to callers through one length protocol: the caller passes a buffer and its
 * capacity in len, and gets back the data or, when it does not fit, a size and an error code.
 */
#include "corvexia/Internal.h"

#include <cstring>

namespace corvexia {

uint32_t copyBytes(const void* data, size_t size, unsigned char* buf, uint32_t* len, uint32_t tooSmall) {
  if (!len) return CORVEXIA_ARGUMENT_NULL;
  if (!buf || *len < size) {
    *len = static_cast<uint32_t>(size);
    return tooSmall;
  }
  // With size 0 the data pointer may be null, which memcpy does not allow.
  if (size) std::memcpy(buf, data, size);
  *len = static_cast<uint32_t>(size);
  return CORVEXIA_OK;
}

uint32_t copyText(const void* text, size_t size, char* buf, uint32_t* len) {
  if (!len) return CORVEXIA_ARGUMENT_NULL;
  if (!buf || *len < size) {
    *len = static_cast<uint32_t>(size);
    return CORVEXIA_BUFFER_TOO_SMALL;
  }
  if (size) std::memcpy(buf, text, size);
  // The NUL is optional: 5 characters exactly fill a 5-byte buffer and stay unterminated.
  if (*len > size) buf[size] = '\0';
  *len = static_cast<uint32_t>(size);
  return CORVEXIA_OK;
}

uint32_t copyTextWithNul(const void* text, size_t size, char* buf, uint32_t* len) {
  if (!len) return CORVEXIA_ARGUMENT_NULL;
  if (!buf || *len < size + 1) {
    *len = static_cast<uint32_t>(size);
    return CORVEXIA_BUFFER_TOO_SMALL;
  }
  if (size) std::memcpy(buf, text, size);
  buf[size] = '\0';
  *len = static_cast<uint32_t>(size);
  return CORVEXIA_OK;
}

}  // namespace corvexia
