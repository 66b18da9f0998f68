// Whether a capture of the main window shows the application's page: its
// dark background over most of the window and light text on it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>

namespace desktop_test {

inline bool shows_the_page(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return false;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  long background = 0, light = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - 0x1e) <= 6 && std::abs(p[1] - 0x1f) <= 6 && std::abs(p[2] - 0x24) <= 6) ++background;
      if (p[0] > 180 && p[1] > 180 && p[2] > 180) ++light;
    }
  }
  return w > 0 && h > 0 && background * 10 >= 6L * w * h && light >= 50;
}

}  // namespace desktop_test
