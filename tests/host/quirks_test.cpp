// Which GL renderers get the engine's GPU blocklist overridden: software rasterizers only.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qt/quirks.h"

namespace {

using vellor::shell::quirks::needs_ignore_gpu_blocklist;

struct RendererCase {
    const char* renderer;
    bool software;
};

// GL_RENDERER strings as drivers report them.
const RendererCase kRenderers[] = {
    {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
    {"LLVMPIPE (LLVM 11.0.1, 128 bits)", true},
    {"Gallium 0.4 on llvmpipe (LLVM 3.4, 128 bits)", true},
    {"softpipe", true},
    {"Gallium 0.4 on softpipe", true},
    {"Google SwiftShader", true},
    {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", true},
    {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
    {"Software Rasterizer", true},
    {"Mesa DRI swrast", true},
    {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
    {"Mesa DRI Intel(R) HD Graphics 4000 (IVB GT2)", false},
    {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
    {"AMD Radeon Graphics (renoir, LLVM 15.0.6, DRM 3.52, 6.1.0-13-amd64)", false},
    {"NVIDIA GeForce GTX 1080/PCIe/SSE2", false},
    {"NV134", false},
    {"virgl (Intel(R) UHD Graphics 630 (CFL GT2))", false},
    {"SVGA3D; build: RELEASE;  LLVM;", false},
    {"Mali-G52 (Panfrost)", false},
};

TEST(GpuBlocklistSwitch, OnlySoftwareRenderersOverrideTheBlocklist) {
    for (const RendererCase& c : kRenderers)
        EXPECT_EQ(needs_ignore_gpu_blocklist(std::string(c.renderer)), c.software) << c.renderer;
}

TEST(GpuBlocklistSwitch, NoRendererAtAllTakesTheSoftwarePath) {
    EXPECT_TRUE(needs_ignore_gpu_blocklist(std::nullopt));
    EXPECT_TRUE(needs_ignore_gpu_blocklist(std::string()));
}

}  // namespace

// New-window addresses that are refused because the engine crashes on them in a fresh popup.
TEST(JavascriptPopup, RefusesJavascriptAndTheEnginesBlockedStandIn) {
    using vellor::shell::quirks::is_javascript_popup;
    EXPECT_TRUE(is_javascript_popup("javascript:document.title=\"J\""));
    EXPECT_TRUE(is_javascript_popup("JavaScript:0"));
    EXPECT_TRUE(is_javascript_popup("about:blank#blocked"));
    EXPECT_FALSE(is_javascript_popup("about:blank"));
    EXPECT_FALSE(is_javascript_popup("about:blank#javascript:0"));
    EXPECT_FALSE(is_javascript_popup(""));
    EXPECT_FALSE(is_javascript_popup("javascript"));
    EXPECT_FALSE(is_javascript_popup("http://vellor.localhost/?javascript:0"));
    EXPECT_FALSE(is_javascript_popup("data:text/html,javascript:0"));
}
