// The icon probe's order of choice, manifests, size limit, and detect_icon's hash and not-modified answer.
#include "Tamzil_Host/Project/IconProbe.hpp"
#include "Tamzil_Host/Project/ProjectService.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tamzil::project {
namespace {

using testing::ProjectTest;
using IconProbe::Choice;

class IconProbeTest : public ProjectTest {
protected:
    std::optional<Choice> detect() { return IconProbe::detect(root()); }
};

TEST_F(IconProbeTest, OverrideThenTouchIconThenManifestThenNamesThenFavicon) {
    write("public/favicon.ico", "ico");
    EXPECT_EQ(detect(), (Choice{"public/favicon.ico", "favicon.ico"}));
    write("static/icon.png", "s");
    write("public/icon.png", "p");
    EXPECT_EQ(detect(), (Choice{"public/icon.png", "icon.png"}));
    write("icon.png", "root");
    EXPECT_EQ(detect(), (Choice{"icon.png", "icon.png"}));
    write("public/site.webmanifest",
          R"({"icons":[{"src":"/android-chrome-192x192.png","sizes":"192x192"},{"src":"/android-chrome-512x512.png","sizes":"512x512"},)"
          R"({"src":"/big.svg","sizes":"1024x1024"},{"src":"https://cdn/x.png","sizes":"2048x2048"}]})");
    write("public/android-chrome-192x192.png", "192");
    write("public/android-chrome-512x512.png", "512");
    EXPECT_EQ(detect(), (Choice{"public/android-chrome-512x512.png", "site.webmanifest\u2192android-chrome-512x512.png"}));
    write("public/apple-touch-icon.png", std::string(2'000'000, 'x'));
    EXPECT_EQ(detect()->source, "site.webmanifest\u2192android-chrome-512x512.png");
    write("public/apple-touch-icon.png", "touch");
    EXPECT_EQ(detect(), (Choice{"public/apple-touch-icon.png", "apple-touch-icon.png"}));
    write(".tamzil/icon.png", "mine");
    EXPECT_EQ(detect(), (Choice{".tamzil/icon.png", ".tamzil/icon.png"}));
}

TEST_F(IconProbeTest, ManifestNamesAreFoundInOtherSearchedFolders) {
    write("manifest.json", R"({"icons":[{"src":"/brand/mark.png","sizes":"any"},{"src":"/brand/mark.svg"}]})");
    write("public/img/icons/mark.png", "m");
    write(".tamzil/icon.png/ignored", "a folder, not a file");
    EXPECT_EQ(detect(), (Choice{"public/img/icons/mark.png", "manifest.json\u2192mark.png"}));
    EXPECT_EQ(IconProbe::contentType("a/B.PNG"), "image/png");
    EXPECT_EQ(IconProbe::contentType("favicon.ico"), "image/x-icon");
    EXPECT_EQ(IconProbe::contentType("x.webp"), "image/webp");
    EXPECT_EQ(IconProbe::contentType("x.gif"), "application/octet-stream");
}

TEST(IconAreaTest, LargestDeclaredArea) {
    using Json = nlohmann::json;
    EXPECT_EQ(IconProbe::iconArea(Json{{"sizes", "48x48 96x96"}}), 9216);
    EXPECT_EQ(IconProbe::iconArea(Json{{"sizes", "any"}}), 0);
    EXPECT_EQ(IconProbe::iconArea(Json{{"sizes", "192X192"}}), 0);
    EXPECT_EQ(IconProbe::iconArea(Json::object()), 0);
    EXPECT_GT(IconProbe::iconArea(Json{{"sizes", "9999999999x9999999999"}}), 0);
}

TEST_F(IconProbeTest, DetectIconSendsBytesOrNotModified) {
    v1::project::DetectIconRequest request;
    request.mutable_workspace()->set_cwd(root());
    request.set_project_cwd(".");
    auto empty = ProjectService::detectIconIn(root(), request);
    EXPECT_EQ(empty.path(), "");
    EXPECT_FALSE(empty.not_modified());

    write("web/public/favicon.ico", "icon-bytes");
    request.set_project_cwd(" web\t");
    const auto first = ProjectService::detectIconIn(root(), request);
    EXPECT_EQ(first.path(), "public/favicon.ico");
    EXPECT_EQ(first.content_type(), "image/x-icon");
    EXPECT_EQ(first.bytes(), "icon-bytes");
    EXPECT_EQ(first.content_hash(), IconProbe::contentHash("icon-bytes"));
    EXPECT_EQ(first.content_hash().size(), 64u);
    request.set_if_none_match(first.content_hash());
    const auto again = ProjectService::detectIconIn(root(), request);
    EXPECT_TRUE(again.not_modified());
    EXPECT_EQ(again.bytes(), "");
    EXPECT_EQ(again.content_hash(), first.content_hash());
    request.set_if_none_match("other");
    EXPECT_EQ(ProjectService::detectIconIn(root(), request).bytes(), "icon-bytes");
}

}  // namespace
}  // namespace tamzil::project
