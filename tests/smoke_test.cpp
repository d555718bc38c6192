/*
 * Looks up a page, a missing path and a script folder in the embedded resources, so a build
 * without the packed frontend fails here.
 */
#include <gtest/gtest.h>

#include "base/resources.h"

TEST(Resources, EmbeddedPageTreeIsFoundByPath) {
  auto page = qv::resources::find("frontend/dist/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<div id=\"app\">"), std::string_view::npos);
  EXPECT_FALSE(qv::resources::find("frontend/dist/missing.html").has_value());
  bool hasScript = false;
  for (auto& p : qv::resources::list("frontend/dist/assets/"))
    if (p.size() > 3 && p.substr(p.size() - 3) == ".js") hasScript = true;
  EXPECT_TRUE(hasScript);
}
