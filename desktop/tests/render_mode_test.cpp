/*
 * Runs a table of GL renderer names through is_software_gl_renderer and compares each verdict with
 * the expected one.
 */
#include "desktop/render_mode.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace render_mode_test {

TEST(RenderMode, SoftwareRenderersAreToldFromGpus) {
  struct Case {
    std::string_view renderer;
    bool software;
  };
  // Letter case does not matter, and mentioning LLVM is not enough: the Radeon row does so and is
  // still a GPU. An empty name counts as not software.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"LLVMPIPE", true},
      {"softpipe", true},
      {"Mesa X11 swrast", true},
      {"Software Rasterizer", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Apple M1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::is_software_gl_renderer(c.renderer), c.software) << c.renderer;
}

}  // namespace render_mode_test
