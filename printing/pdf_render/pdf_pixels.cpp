/*
 * Converts BGRA pixels to BGR24, blending partial alpha over white.
 */
#include "printing/pdf_render/pdf_pixels.h"

#include <cmath>

void BgraToBgr24OnWhite(const uint8_t* in, uint8_t* out, int64_t count) {
  for (int64_t i = 0; i < count; ++i, in += 4, out += 3) {
    uint8_t b = in[0], g = in[1], r = in[2], a = in[3];
    // Opaque pixels, and transparent pixels with any colour, keep their colour bytes; only
    // all-zero pixels turn white.
    if (a == 255 || (a == 0 && (b | g | r) != 0)) {
      out[0] = b;
      out[1] = g;
      out[2] = r;
    } else if (a == 0) {
      out[0] = out[1] = out[2] = 255;
    } else {
      // For example a=128 and b=0 give white ≈ 127.0, so b becomes 127.
      float alpha = a / 255.0f, white = (1.0f - alpha) * 255.0f;
      out[0] = static_cast<uint8_t>(std::nearbyintf(white + b * alpha));
      out[1] = static_cast<uint8_t>(std::nearbyintf(white + g * alpha));
      out[2] = static_cast<uint8_t>(std::nearbyintf(white + r * alpha));
    }
  }
}
