// Host-side shading of the scripted scene: the fixed-function colour that a
// pixel should receive, computed from the same state the scene sends the
// driver, so the scene can check its draws without trusting the driver, the
// compiler or the render backend.
//
// The formulas follow the fixed-function pipeline the driver generates
// programs for:
// - per-vertex lighting of one directional light in eye space:
//     diffuse.rgb  = Ma x ambient + Ma x La + max(N . L, 0) x Md x Ld
//     diffuse.a    = Md.a
//     specular.rgb = (N . H) ^ power x Ms x Ls when N . L > 0 and N . H > 0,
//                    else 0; H = normalise(L - (0, 0, 1)) (non-local viewer)
//     specular.a   = Ms.a
//   where L is the unit vector towards the light (minus its direction);
// - the texture stage's modulate, clamped to [0, 1];
// - the specular sum: colour.rgb + specular.rgb, alpha unchanged;
// - linear vertex fog: f = clamp((end - d) / (end - start)), d the eye-space
//   z; the pixel receives fog colour + f x (colour - fog colour);
// - the 8-bit screen channel: round(clamp(value) x 255).
//
// Single-precision arithmetic throughout, in the order the generated
// programs use, so that a host value and the GPU's value differ at most by
// float rounding (see ExpectedPixel::tolerance in Scene.h).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace d3dm_scene {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

struct Vec3 {
    float x = 0, y = 0, z = 0;
};

struct ShadingMaterial {
    Rgba diffuse, ambient, specular;
    float power = 0;
};

// A directional light; `direction` is the direction the light travels, in
// eye space.
struct ShadingLight {
    Rgba diffuse, specular, ambient;
    Vec3 direction;
};

struct LitColors {
    Rgba diffuse, specular;
};

inline float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

inline float dot3(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline Vec3 normalised(Vec3 v) {
    const float scale = 1.0f / std::sqrt(dot3(v, v));
    return {v.x * scale, v.y * scale, v.z * scale};
}

// 0xAARRGGBB as four channels, each byte times the single-precision 1/255.
inline Rgba colorFromBytes(std::uint32_t argb) {
    const float inv255 = 1.0f / 255.0f;
    return {float((argb >> 16) & 0xFF) * inv255, float((argb >> 8) & 0xFF) * inv255,
            float(argb & 0xFF) * inv255, float(argb >> 24) * inv255};
}

// Lighting of a vertex with eye-space normal `normal` by one directional
// light under the scene's ambient colour, with a non-local viewer.
inline LitColors lightVertex(const ShadingMaterial& m, Rgba ambient, const ShadingLight& light,
                             Vec3 normal) {
    const Vec3 n = normalised(normal);
    // The unit vector towards the light; its length is taken in double
    // precision, as for the light-direction constant.
    const Vec3 d = light.direction;
    const double length = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    const float toUnit = length == 0.0 ? 1.0f : 1.0f / float(length);
    const Vec3 l{-d.x * toUnit, -d.y * toUnit, -d.z * toUnit};

    LitColors out;
    const float nDotL = dot3(n, l);
    const float facing = std::max(nDotL, 0.0f);
    auto diffuseChannel = [&](float ma, float amb, float la, float md, float ld) {
        return facing * (md * ld) + (ma * la + ma * amb);
    };
    out.diffuse = {
        diffuseChannel(m.ambient.r, ambient.r, light.ambient.r, m.diffuse.r, light.diffuse.r),
        diffuseChannel(m.ambient.g, ambient.g, light.ambient.g, m.diffuse.g, light.diffuse.g),
        diffuseChannel(m.ambient.b, ambient.b, light.ambient.b, m.diffuse.b, light.diffuse.b),
        m.diffuse.a};
    out.specular = {0, 0, 0, m.specular.a};
    if (nDotL > 0.0f) {
        const Vec3 h = normalised({l.x, l.y, l.z - 1.0f});
        const float nDotH = dot3(n, h);
        if (nDotH > 0.0f) {
            const float highlight = std::pow(nDotH, m.power);
            out.specular.r = (m.specular.r * highlight) * light.specular.r;
            out.specular.g = (m.specular.g * highlight) * light.specular.g;
            out.specular.b = (m.specular.b * highlight) * light.specular.b;
        }
    }
    return out;
}

// Texture-stage modulate of two colours, clamped.
inline Rgba modulate(Rgba a, Rgba b) {
    return {clamp01(a.r * b.r), clamp01(a.g * b.g), clamp01(a.b * b.b), clamp01(a.a * b.a)};
}

// The specular sum of the pixel program: colour plus specular, the
// specular's alpha not added.
inline Rgba addSpecular(Rgba color, Rgba specular) {
    return {color.r + specular.r, color.g + specular.g, color.b + specular.b, color.a};
}

// Linear vertex fog factor at eye-space distance d, as the vertex program
// computes it (offset + scale x d) and the pixel program clamps it.
inline float linearFogFactor(float start, float end, float d) {
    if (end == start) return 1.0f;
    const float f = 1.0f / (end - start);
    const float offset = end * f, scale = -f;
    return clamp01(offset + scale * d);
}

// fog colour + factor x (colour - fog colour), every channel.
inline Rgba fogBlend(Rgba color, Rgba fog, float factor) {
    return {fog.r + factor * (color.r - fog.r), fog.g + factor * (color.g - fog.g),
            fog.b + factor * (color.b - fog.b), fog.a + factor * (color.a - fog.a)};
}

// Weighted sum of three vertex colours (barycentric weights).
inline Rgba interpolate(const Rgba c[3], const double weight[3]) {
    auto channel = [&](float Rgba::*field) {
        return float(weight[0] * (c[0].*field) + weight[1] * (c[1].*field) +
                     weight[2] * (c[2].*field));
    };
    return {channel(&Rgba::r), channel(&Rgba::g), channel(&Rgba::b), channel(&Rgba::a)};
}

// Barycentric weights of the point (px, py) in the screen triangle v.
inline void barycentric(const double v[3][2], double px, double py, double weight[3]) {
    const double area =
        (v[1][0] - v[0][0]) * (v[2][1] - v[0][1]) - (v[2][0] - v[0][0]) * (v[1][1] - v[0][1]);
    for (int i = 0; i < 3; ++i) {
        const double* a = v[(i + 1) % 3];
        const double* b = v[(i + 2) % 3];
        weight[i] = ((b[0] - a[0]) * (py - a[1]) - (px - a[0]) * (b[1] - a[1])) / area;
    }
}

inline std::uint32_t screenChannel(float value) {
    return std::uint32_t(std::lround(double(clamp01(value)) * 255.0));
}

// The colour as the screen holds it, 0x00RRGGBB.
inline std::uint32_t toScreen(Rgba c) {
    return screenChannel(c.r) << 16 | screenChannel(c.g) << 8 | screenChannel(c.b);
}

}  // namespace d3dm_scene
