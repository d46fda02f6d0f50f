/*
 * Checks the application context built from the catalogue's embedded configuration, from product
 * and package data to the single main window and its page URL. It also checks the defaults a
 * window gets from minimal JSON, that a bad version or dev address makes build_app_context throw,
 * and the pixels of the default window icon.
 */
#include <gtest/gtest.h>

#include "shell/catalogue.h"
#include "shell/context.h"
#include "shell/runtime.h"

TEST(Context, EmbeddedConfiguration) {
  const shell::AppContext ctx = shell::build_app_context(shell::Catalogue::builtin());
  EXPECT_EQ(ctx.product_name, "Fern Path");
  EXPECT_EQ(ctx.identifier, "com.fernpath.app");
  EXPECT_EQ(ctx.package.version.major, 0);
  EXPECT_EQ(ctx.package.version.minor, 1);
  EXPECT_EQ(ctx.package.version.patch, 0);
  EXPECT_EQ(ctx.package.description,
            "Fern Path desktop app \xE2\x80\x94 local-first budgeting backed by a real SQLite file on disk");
  EXPECT_EQ(ctx.package.program_name, "app");
  EXPECT_EQ(ctx.plugin_config("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["fernpath"]}})"));
  // A plugin without settings reads as empty rather than failing.
  EXPECT_TRUE(ctx.plugin_config("sql").empty());
  // at() throws if csp is missing, so the key must exist even though its value is null.
  EXPECT_TRUE(ctx.security.at("csp").is_null());
  EXPECT_EQ(ctx.bundle_icons.size(), 5u);

  ASSERT_EQ(ctx.windows.size(), 1u);
  const shell::WindowConfig &main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.title, "Fern Path");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 700);
  EXPECT_EQ(main.min_height, 500);
  EXPECT_FALSE(main.max_width);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.devtools);
  // page_url places the window's url under the app's custom scheme at localhost.
  EXPECT_EQ(shell::page_url(main.url), "fernpath-app://localhost/");
}

TEST(Context, WindowDefaults) {
  const auto w = shell::WindowConfig::from_json({{"label", "plaid-link"}, {"url", "plaid_link_window.html"}, {"title", "Link"}});
  // Omitted sizes fall back to 800 by 600, and the minimum width stays unset.
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_FALSE(w.min_width);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.devtools);
  EXPECT_FALSE(w.center || w.create);
  EXPECT_EQ(shell::page_url(w.url), "fernpath-app://localhost/plaid_link_window.html");
}

TEST(Context, MalformedVersionOrAddressFails) {
  const std::string caps = "{}";
  // The version "1.0" has only two parts; the second configuration fixes it, so there only devUrl
  // can cause the throw.
  std::string conf = R"({"productName":"X","version":"1.0","identifier":"x","app":{"windows":[]},
                          "build":{"devUrl":"http://localhost:3200/"},"bundle":{},"package":{"name":"X"}})";
  EXPECT_THROW(shell::build_app_context(shell::Catalogue::builtin(), conf, caps), std::runtime_error);
  conf = R"({"productName":"X","version":"1.0.0","identifier":"x","app":{"windows":[]},
             "build":{"devUrl":"not a url"},"bundle":{},"package":{"name":"X"}})";
  EXPECT_THROW(shell::build_app_context(shell::Catalogue::builtin(), conf, caps), std::runtime_error);
}

TEST(Context, DefaultIconIsAnAntiAliasedRedDisc) {
  const shell::Icon icon = shell::default_window_icon();
  // 32 by 32 pixels at four RGBA bytes each gives 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Row-major pixel pointer: [0] is red and [3] is alpha.
  auto px = [&](int x, int y) { return &icon.rgba[static_cast<size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(px(0, 0)[3], 0);    // corner transparent
  EXPECT_EQ(px(16, 16)[3], 255);  // centre opaque
  EXPECT_EQ(px(16, 16)[0], 255);
  EXPECT_EQ(px(16, 16)[1], 0);
  bool partial = false;
  // Anti-aliasing must leave some alpha strictly between 0 and 255 on the middle row or on column
  // 4.
  for (int x = 0; x < 32; ++x) partial |= px(x, 16)[3] > 0 && px(x, 16)[3] < 255;
  for (int y = 0; y < 32; ++y) partial |= px(4, y)[3] > 0 && px(4, y)[3] < 255;
  EXPECT_TRUE(partial);
}
