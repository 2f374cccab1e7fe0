// Images: the forms the pages pass them in, PNG round trips, and the image
// plugin's commands with their resource ids.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_app.h"
#include "shell/plugin_image.h"
#include "shell/resources.h"

using velmora::shell::Image;
using velmora::shell::image_from_arg;

namespace {

std::vector<std::uint8_t> checker(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            bool on = (x + y) % 2 == 0;
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(on ? 255 : 0), 10,
                                     static_cast<std::uint8_t>(x * 20),
                                     static_cast<std::uint8_t>(on ? 255 : 128)});
        }
    return rgba;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(Image, RgbaMustFitTheSize) {
    EXPECT_TRUE(Image::from_rgba(checker(3, 2), 3, 2));
    EXPECT_FALSE(Image::from_rgba(checker(3, 2), 2, 2));
    EXPECT_FALSE(Image::from_rgba({1, 2, 3}, 1, 1));
}

TEST(Image, PngRoundTripKeepsEveryPixel) {
    test_support::TempDir dir;
    auto image = Image::from_rgba(checker(5, 4), 5, 4);
    ASSERT_TRUE(image);
    auto file = dir.path() / "i.png";
    ASSERT_TRUE((*image)->save_png(file));
    auto loaded = Image::load(file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)->width(), 5u);
    EXPECT_EQ((*loaded)->height(), 4u);
    EXPECT_EQ((*loaded)->rgba(), checker(5, 4));
    auto decoded = Image::decode(read_bytes(file));
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)->rgba(), checker(5, 4));
    EXPECT_FALSE(Image::decode(std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(Image::load(dir.path() / "missing.png"));
}

TEST(Image, EveryArgumentForm) {
    test_support::TempDir dir;
    auto original = *Image::from_rgba(checker(2, 2), 2, 2);
    auto file = dir.path() / "i.png";
    ASSERT_TRUE(original->save_png(file));
    auto rid = velmora::shell::resource_table().add(original);

    auto by_rid = image_from_arg(rid);
    ASSERT_TRUE(by_rid);
    EXPECT_EQ(*by_rid, original);
    auto by_path = image_from_arg(file.string());
    ASSERT_TRUE(by_path);
    EXPECT_EQ((*by_path)->rgba(), original->rgba());
    auto by_bytes = image_from_arg(nlohmann::json(read_bytes(file)));
    ASSERT_TRUE(by_bytes) << by_bytes.error();
    EXPECT_EQ((*by_bytes)->rgba(), original->rgba());
    auto by_rgba = image_from_arg({{"rgba", checker(2, 2)}, {"width", 2}, {"height", 2}});
    ASSERT_TRUE(by_rgba);
    EXPECT_EQ((*by_rgba)->rgba(), original->rgba());

    EXPECT_FALSE(image_from_arg({{"rgba", checker(2, 2)}, {"width", 3}, {"height", 2}}));
    EXPECT_FALSE(image_from_arg(nlohmann::json::array({1, 300})));
    EXPECT_FALSE(image_from_arg(999999u));
    EXPECT_FALSE(image_from_arg(true));
    velmora::shell::resource_table().close(rid);
}

TEST(ImageCommands, NewSizeRgbaAndClose) {
    test_support::FakeApp app;
    velmora::shell::ImagePlugin plugin;
    using test_support::call;
    auto rid = call(app, plugin, "new", {{"rgba", checker(3, 1)}, {"width", 3}, {"height", 1}});
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_EQ(*call(app, plugin, "size", {{"rid", *rid}}),
              nlohmann::ordered_json({{"width", 3}, {"height", 1}}));
    EXPECT_EQ(*call(app, plugin, "rgba", {{"rid", *rid}}), nlohmann::ordered_json(checker(3, 1)));
    EXPECT_FALSE(call(app, plugin, "new", {{"rgba", checker(3, 1)}, {"width", 2}, {"height", 1}}));

    test_support::TempDir dir;
    ASSERT_TRUE((*Image::from_rgba(checker(2, 3), 2, 3))->save_png(dir.path() / "a.png"));
    auto from_path = call(app, plugin, "from_path", {{"path", (dir.path() / "a.png").string()}});
    ASSERT_TRUE(from_path);
    EXPECT_EQ((*call(app, plugin, "size", {{"rid", *from_path}}))["height"], 3);
    auto from_bytes =
        call(app, plugin, "from_bytes", {{"bytes", read_bytes(dir.path() / "a.png")}});
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ((*call(app, plugin, "size", {{"rid", *from_bytes}}))["width"], 2);

    ASSERT_TRUE(velmora::shell::resource_table().close(rid->get<std::uint32_t>()));
    EXPECT_FALSE(velmora::shell::resource_table().close(rid->get<std::uint32_t>()));
    EXPECT_FALSE(call(app, plugin, "size", {{"rid", *rid}}));
}
