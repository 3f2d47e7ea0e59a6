#pragma once
// The pixel step of rendered PDF pages: the renderer's straight-alpha BGRA (transparent where
// nothing was drawn) to BGR24 on white.
#include <cstdint>

// count pixels from in (4 bytes each) to out (3 bytes each); out may be in itself, since it is
// never ahead of the input.
//  - all four bytes 0: white;
//  - alpha strictly between 0 and 255: c := Round((1 - A/255) x 255 + c x A/255), single
//    precision, half to even;
//  - otherwise the colour bytes as they are.
void BgraToBgr24OnWhite(const uint8_t* in, uint8_t* out, int64_t count);
// The same in place: rows of width x 4 bytes become rows of width x 3 bytes.
inline void BgraToBgr24OnWhite(uint8_t* pixels, int64_t count) { BgraToBgr24OnWhite(pixels, pixels, count); }
