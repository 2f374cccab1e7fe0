// The emblem: a rounded indigo square, lighter at the top, with a white "V"
// and a folded page corner. Edges are smoothed by sampling each pixel 4 x 4.
#include "shell/default_icon.h"

#include <algorithm>
#include <cmath>

namespace velmora::shell {
namespace {

struct Rgba {
    double r, g, b, a;
};

// Distance from (px, py) to the segment (ax, ay)-(bx, by).
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool inside_rounded_square(double x, double y) {
    constexpr double lo = 1.0, hi = 31.0, radius = 7.0;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    double cx = std::clamp(x, lo + radius, hi - radius);
    double cy = std::clamp(y, lo + radius, hi - radius);
    return std::hypot(x - cx, y - cy) <= radius;
}

Rgba sample(double x, double y) {
    if (!inside_rounded_square(x, y)) return {0, 0, 0, 0};
    // The folded corner at the top right: a lighter triangle over a cut-away.
    if (x >= 22.0 && y <= 10.0) {
        if (x - 22.0 > y - 1.0) return {0, 0, 0, 0};
        return {0.80, 0.82, 0.98, 1};
    }
    constexpr double stroke = 1.9;  // half the line width
    if (segment_distance(x, y, 9.0, 9.5, 16.0, 23.5) <= stroke ||
        segment_distance(x, y, 23.0, 9.5, 16.0, 23.5) <= stroke)
        return {1, 1, 1, 1};
    double t = (y - 1.0) / 30.0;  // top to bottom
    return {0.40 - 0.12 * t, 0.40 - 0.16 * t, 0.92 - 0.18 * t, 1};
}

}  // namespace

std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_default_icon() {
    std::array<std::uint8_t, kIconSize * kIconSize * 4> pixels{};
    constexpr int n = 4;
    for (int py = 0; py < kIconSize; ++py) {
        for (int px = 0; px < kIconSize; ++px) {
            double r = 0, g = 0, b = 0, a = 0;  // premultiplied sums
            for (int sy = 0; sy < n; ++sy) {
                for (int sx = 0; sx < n; ++sx) {
                    Rgba c = sample(px + (sx + 0.5) / n, py + (sy + 0.5) / n);
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            std::uint8_t* out = &pixels[(py * kIconSize + px) * 4];
            if (a > 0) {
                out[0] = static_cast<std::uint8_t>(std::lround(255.0 * r / a));
                out[1] = static_cast<std::uint8_t>(std::lround(255.0 * g / a));
                out[2] = static_cast<std::uint8_t>(std::lround(255.0 * b / a));
            }
            out[3] = static_cast<std::uint8_t>(std::lround(255.0 * a / (n * n)));
        }
    }
    return pixels;
}

}  // namespace velmora::shell
