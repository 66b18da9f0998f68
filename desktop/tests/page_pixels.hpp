// Whether a capture of the main window shows a painted page: one background
// colour (taken at the bottom-right corner) over most of the window and text
// that contrasts with it. Light and dark pages pass alike; an empty view,
// one colour only, does not.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>

namespace desktop_test {

inline bool shows_the_page(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return false;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (w < 4 || h < 4) return false;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const guchar* corner = pixels + (h - 2) * stride + (w - 2) * channels;
  auto luma = [](const guchar* p) { return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000; };
  long background = 0, contrasting = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - corner[0]) <= 6 && std::abs(p[1] - corner[1]) <= 6 && std::abs(p[2] - corner[2]) <= 6)
        ++background;
      if (std::abs(luma(p) - luma(corner)) > 100) ++contrasting;
    }
  }
  return background * 10 >= 6L * w * h && contrasting >= 50;
}

}  // namespace desktop_test
