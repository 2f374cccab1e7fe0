// Image resources on GdkPixbuf and the "image" plugin's commands.
#include "shell/plugin_image.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "shell/app.h"
#include "shell/plugin_args.h"

namespace velmora::shell {
namespace {

using OJson = nlohmann::ordered_json;

std::string take_error(GError*& error, const char* fallback) {
    std::string text = error ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

// RGBA rows without padding, whatever the pixbuf's channels and row stride.
std::expected<std::shared_ptr<Image>, std::string> from_pixbuf(GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return std::unexpected(std::string("unsupported pixel format"));
    int width = gdk_pixbuf_get_width(pixbuf);
    int height = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            const guint8* in = row + static_cast<std::size_t>(x) * channels;
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = channels == 4 ? in[3] : 255;
        }
    }
    return Image::from_rgba(std::move(rgba), static_cast<std::uint32_t>(width),
                            static_cast<std::uint32_t>(height));
}

std::expected<std::vector<std::uint8_t>, std::string> byte_array(const nlohmann::json& value) {
    if (value.is_binary())
        return std::vector<std::uint8_t>(value.get_binary().begin(), value.get_binary().end());
    if (!value.is_array()) return std::unexpected(std::string("expected an array of bytes"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& b : value) {
        auto n = args::non_negative(b);
        if (!n || *n > 255) return std::unexpected(std::string("expected an array of bytes"));
        bytes.push_back(static_cast<std::uint8_t>(*n));
    }
    return bytes;
}

std::expected<std::uint32_t, std::string> dimension(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    auto n = it == object.end() ? std::nullopt : args::non_negative(*it);
    if (!n || *n > UINT32_MAX)
        return std::unexpected(fmt::format("expected `{}` as a non-negative integer", key));
    return static_cast<std::uint32_t>(*n);
}

}  // namespace

std::expected<std::shared_ptr<Image>, std::string> Image::from_rgba(std::vector<std::uint8_t> rgba,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height) {
    if (static_cast<std::uint64_t>(width) * height * 4 != rgba.size())
        return std::unexpected(
            fmt::format("{} bytes of RGBA do not make a {}x{} image", rgba.size(), width, height));
    return std::shared_ptr<Image>(new Image(std::move(rgba), width, height));
}

std::expected<std::shared_ptr<Image>, std::string> Image::decode(
    std::span<const std::uint8_t> encoded) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, encoded.data(), encoded.size(), &error);
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    if (!ok) {
        g_object_unref(loader);
        return std::unexpected(
            fmt::format("the image cannot be decoded: {}", take_error(error, "unknown format")));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) {
        g_object_unref(loader);
        return std::unexpected(std::string("the image cannot be decoded"));
    }
    auto image = from_pixbuf(pixbuf);
    g_object_unref(loader);
    return image;
}

std::expected<std::shared_ptr<Image>, std::string> Image::load(const std::filesystem::path& path) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf)
        return std::unexpected(
            fmt::format("{}: {}", path.string(), take_error(error, "cannot be read")));
    auto image = from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    return image;
}

std::expected<void, std::string> Image::save_png(const std::filesystem::path& path) const {
    if (width_ == 0 || height_ == 0) return std::unexpected(std::string("the image is empty"));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        rgba_.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width_),
        static_cast<int>(height_), static_cast<int>(width_) * 4, nullptr, nullptr);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok)
        return std::unexpected(
            fmt::format("{}: {}", path.string(), take_error(error, "cannot be written")));
    return {};
}

std::expected<std::shared_ptr<Image>, std::string> image_from_arg(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        auto id = args::as_rid(value);
        auto image = id ? resource_table().get<Image>(*id) : nullptr;
        if (!image)
            return std::unexpected(fmt::format("resource id {} is not an image", value.dump()));
        return image;
    }
    if (value.is_string()) return Image::load(value.get<std::string>());
    if (value.is_object()) {
        auto rgba = value.find("rgba");
        if (rgba == value.end()) return std::unexpected(std::string("expected `rgba`"));
        auto bytes = byte_array(*rgba);
        if (!bytes) return std::unexpected(bytes.error());
        auto width = dimension(value, "width");
        if (!width) return std::unexpected(width.error());
        auto height = dimension(value, "height");
        if (!height) return std::unexpected(height.error());
        return Image::from_rgba(std::move(*bytes), *width, *height);
    }
    auto bytes = byte_array(value);
    if (!bytes) return std::unexpected(std::string("expected an image"));
    return Image::decode(*bytes);
}

std::vector<std::pair<std::string, PluginHandler>> ImagePlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    auto answer_new = [](const PluginCall& call,
                         std::expected<std::shared_ptr<Image>, std::string> image) {
        if (!image) return call.reply(std::unexpected(image.error()));
        call.reply(OJson(resource_table().add(*image)));
    };
    out.emplace_back("new", [answer_new](App&, PluginCall call) {
        auto rgba = args::required(call, "rgba");
        if (!rgba) return call.reply(std::unexpected(rgba.error()));
        auto bytes = byte_array(**rgba);
        if (!bytes) return call.reply(std::unexpected(args::invalid(call, "rgba", bytes.error())));
        auto width = dimension(call.args, "width");
        if (!width) return call.reply(std::unexpected(args::invalid(call, "width", width.error())));
        auto height = dimension(call.args, "height");
        if (!height)
            return call.reply(std::unexpected(args::invalid(call, "height", height.error())));
        answer_new(call, Image::from_rgba(std::move(*bytes), *width, *height));
    });
    out.emplace_back("from_bytes", [answer_new](App&, PluginCall call) {
        auto value = args::required(call, "bytes");
        if (!value) return call.reply(std::unexpected(value.error()));
        auto bytes = byte_array(**value);
        if (!bytes) return call.reply(std::unexpected(args::invalid(call, "bytes", bytes.error())));
        answer_new(call, Image::decode(*bytes));
    });
    out.emplace_back("from_path", [answer_new](App&, PluginCall call) {
        auto path = args::text(call, "path");
        if (!path) return call.reply(std::unexpected(path.error()));
        answer_new(call, Image::load(*path));
    });
    out.emplace_back("rgba", [](App&, PluginCall call) {
        auto image = args::resource<Image>(call);
        if (!image) return call.reply(std::unexpected(image.error()));
        call.reply(OJson((*image)->rgba()));
    });
    out.emplace_back("size", [](App&, PluginCall call) {
        auto image = args::resource<Image>(call);
        if (!image) return call.reply(std::unexpected(image.error()));
        call.reply(OJson{{"width", (*image)->width()}, {"height", (*image)->height()}});
    });
    return out;
}

}  // namespace velmora::shell
