// EGL types and constants of the vendor EGL library.
//
// Every handle this library gives out is a small integer (a display is the
// native display id plus one; surfaces and contexts count from 1 on their
// display; images count over the process), checked against the library's
// lists before use. Handles are pointer-sized words, as the opaque pointers
// of the EGL interface are: the phone's 32-bit words, and in the 64-bit
// build a value that no bits of a caller's handle are lost from (a handle
// that differs only above bit 31 names no object). Native windows and
// bitmaps are the platform's GDI handles. Callers that reach the library
// through the module loader (tests, the proxy) use these types and the
// function types below.
#pragma once

#include <cstdint>

#include "contracts/platform/types.h"
#include "common/Abi.h"

using EGLint = std::int32_t;
using EGLBoolean = std::uint32_t;
using EGLenum = std::uint32_t;
using EGLDisplay = std::uintptr_t;
using EGLSurface = std::uintptr_t;
using EGLContext = std::uintptr_t;
using EGLConfig = std::uintptr_t;
using EGLImageKHR = std::uintptr_t;
using EGLSyncKHR = std::uintptr_t;
using EGLClientBuffer = std::uintptr_t;
using EGLTimeKHR = std::uint64_t;
using EGLNativeDisplayType = std::uintptr_t;
using EGLNativeWindowType = HWND;
using EGLNativePixmapType = HBITMAP;
using EGLProc = void (*)();
// An attribute value wide enough for an address. The queries of an
// address-valued attribute (EGL_BITMAP_POINTER_KHR of eglQuerySurface and
// eglQueryImageKHR, and the client buffer an image was made from) store a
// whole EGLAttrib through their EGLint* value pointer: the caller's storage
// must hold one. On the phone that is one EGLint.
using EGLAttrib = std::intptr_t;

static_assert(sizeof(EGLint) == 4, "EGL words are 32-bit");
static_assert(sizeof(EGLClientBuffer) == sizeof(void*), "a client buffer holds an address");
static_assert(sizeof(EGLSurface) == sizeof(void*) && sizeof(EGLAttrib) == sizeof(void*),
              "handles are pointer-sized");

constexpr EGLBoolean EGL_FALSE = 0;
constexpr EGLBoolean EGL_TRUE = 1;
constexpr EGLint EGL_DONT_CARE = -1;

// Errors.
constexpr EGLint EGL_SUCCESS = 0x3000;
constexpr EGLint EGL_NOT_INITIALIZED = 0x3001;
constexpr EGLint EGL_BAD_ACCESS = 0x3002;
constexpr EGLint EGL_BAD_ALLOC = 0x3003;
constexpr EGLint EGL_BAD_ATTRIBUTE = 0x3004;
constexpr EGLint EGL_BAD_CONFIG = 0x3005;
constexpr EGLint EGL_BAD_CONTEXT = 0x3006;
constexpr EGLint EGL_BAD_CURRENT_SURFACE = 0x3007;
constexpr EGLint EGL_BAD_DISPLAY = 0x3008;
constexpr EGLint EGL_BAD_MATCH = 0x3009;
constexpr EGLint EGL_BAD_NATIVE_PIXMAP = 0x300A;
constexpr EGLint EGL_BAD_NATIVE_WINDOW = 0x300B;
constexpr EGLint EGL_BAD_PARAMETER = 0x300C;
constexpr EGLint EGL_BAD_SURFACE = 0x300D;

// Configuration attributes.
constexpr EGLint EGL_BUFFER_SIZE = 0x3020;
constexpr EGLint EGL_ALPHA_SIZE = 0x3021;
constexpr EGLint EGL_BLUE_SIZE = 0x3022;
constexpr EGLint EGL_GREEN_SIZE = 0x3023;
constexpr EGLint EGL_RED_SIZE = 0x3024;
constexpr EGLint EGL_DEPTH_SIZE = 0x3025;
constexpr EGLint EGL_STENCIL_SIZE = 0x3026;
constexpr EGLint EGL_CONFIG_CAVEAT = 0x3027;
constexpr EGLint EGL_CONFIG_ID = 0x3028;
constexpr EGLint EGL_LEVEL = 0x3029;
constexpr EGLint EGL_MAX_PBUFFER_HEIGHT = 0x302A;
constexpr EGLint EGL_MAX_PBUFFER_PIXELS = 0x302B;
constexpr EGLint EGL_MAX_PBUFFER_WIDTH = 0x302C;
constexpr EGLint EGL_NATIVE_RENDERABLE = 0x302D;
constexpr EGLint EGL_NATIVE_VISUAL_ID = 0x302E;
constexpr EGLint EGL_NATIVE_VISUAL_TYPE = 0x302F;
constexpr EGLint EGL_SAMPLES = 0x3031;
constexpr EGLint EGL_SAMPLE_BUFFERS = 0x3032;
constexpr EGLint EGL_SURFACE_TYPE = 0x3033;
constexpr EGLint EGL_TRANSPARENT_TYPE = 0x3034;
constexpr EGLint EGL_TRANSPARENT_BLUE_VALUE = 0x3035;
constexpr EGLint EGL_TRANSPARENT_GREEN_VALUE = 0x3036;
constexpr EGLint EGL_TRANSPARENT_RED_VALUE = 0x3037;
constexpr EGLint EGL_NONE = 0x3038;
constexpr EGLint EGL_BIND_TO_TEXTURE_RGB = 0x3039;
constexpr EGLint EGL_BIND_TO_TEXTURE_RGBA = 0x303A;
constexpr EGLint EGL_MIN_SWAP_INTERVAL = 0x303B;
constexpr EGLint EGL_MAX_SWAP_INTERVAL = 0x303C;
constexpr EGLint EGL_LUMINANCE_SIZE = 0x303D;
constexpr EGLint EGL_ALPHA_MASK_SIZE = 0x303E;
constexpr EGLint EGL_COLOR_BUFFER_TYPE = 0x303F;
constexpr EGLint EGL_RENDERABLE_TYPE = 0x3040;
constexpr EGLint EGL_MATCH_NATIVE_PIXMAP = 0x3041;
constexpr EGLint EGL_CONFORMANT = 0x3042;

// Attribute values.
constexpr EGLint EGL_SLOW_CONFIG = 0x3050;
constexpr EGLint EGL_NON_CONFORMANT_CONFIG = 0x3051;
constexpr EGLint EGL_TRANSPARENT_RGB = 0x3052;
constexpr EGLint EGL_RGB_BUFFER = 0x308E;
constexpr EGLint EGL_LUMINANCE_BUFFER = 0x308F;
constexpr EGLint EGL_NO_TEXTURE = 0x305C;
constexpr EGLint EGL_TEXTURE_RGB = 0x305D;
constexpr EGLint EGL_TEXTURE_RGBA = 0x305E;
constexpr EGLint EGL_TEXTURE_2D = 0x305F;

constexpr EGLint EGL_PBUFFER_BIT = 0x0001;
constexpr EGLint EGL_PIXMAP_BIT = 0x0002;
constexpr EGLint EGL_WINDOW_BIT = 0x0004;
constexpr EGLint EGL_VG_COLORSPACE_LINEAR_BIT = 0x0020;
constexpr EGLint EGL_VG_ALPHA_FORMAT_PRE_BIT = 0x0040;
constexpr EGLint EGL_SWAP_BEHAVIOR_PRESERVED_BIT = 0x0400;

constexpr EGLint EGL_OPENGL_ES_BIT = 0x0001;
constexpr EGLint EGL_OPENVG_BIT = 0x0002;
constexpr EGLint EGL_OPENGL_ES2_BIT = 0x0004;

// Query strings.
constexpr EGLint EGL_VENDOR = 0x3053;
constexpr EGLint EGL_VERSION = 0x3054;
constexpr EGLint EGL_EXTENSIONS = 0x3055;
constexpr EGLint EGL_CLIENT_APIS = 0x308D;

// Surface attributes.
constexpr EGLint EGL_HEIGHT = 0x3056;
constexpr EGLint EGL_WIDTH = 0x3057;
constexpr EGLint EGL_LARGEST_PBUFFER = 0x3058;
constexpr EGLint EGL_DRAW = 0x3059;
constexpr EGLint EGL_READ = 0x305A;
constexpr EGLint EGL_CORE_NATIVE_ENGINE = 0x305B;
constexpr EGLint EGL_TEXTURE_FORMAT = 0x3080;
constexpr EGLint EGL_TEXTURE_TARGET = 0x3081;
constexpr EGLint EGL_MIPMAP_TEXTURE = 0x3082;
constexpr EGLint EGL_MIPMAP_LEVEL = 0x3083;
constexpr EGLint EGL_BACK_BUFFER = 0x3084;
constexpr EGLint EGL_SINGLE_BUFFER = 0x3085;
constexpr EGLint EGL_RENDER_BUFFER = 0x3086;
constexpr EGLint EGL_VG_COLORSPACE = 0x3087;
constexpr EGLint EGL_VG_ALPHA_FORMAT = 0x3088;
constexpr EGLint EGL_VG_COLORSPACE_sRGB = 0x3089;
constexpr EGLint EGL_VG_COLORSPACE_LINEAR = 0x308A;
constexpr EGLint EGL_VG_ALPHA_FORMAT_NONPRE = 0x308B;
constexpr EGLint EGL_VG_ALPHA_FORMAT_PRE = 0x308C;
constexpr EGLint EGL_HORIZONTAL_RESOLUTION = 0x3090;
constexpr EGLint EGL_VERTICAL_RESOLUTION = 0x3091;
constexpr EGLint EGL_PIXEL_ASPECT_RATIO = 0x3092;
constexpr EGLint EGL_SWAP_BEHAVIOR = 0x3093;
constexpr EGLint EGL_BUFFER_PRESERVED = 0x3094;
constexpr EGLint EGL_BUFFER_DESTROYED = 0x3095;
constexpr EGLint EGL_OPENVG_IMAGE = 0x3096;
constexpr EGLint EGL_CONTEXT_CLIENT_TYPE = 0x3097;
constexpr EGLint EGL_CONTEXT_CLIENT_VERSION = 0x3098;
constexpr EGLint EGL_OPENGL_ES_API = 0x30A0;
constexpr EGLint EGL_OPENVG_API = 0x30A1;

// EGL_KHR_lock_surface.
constexpr EGLint EGL_BITMAP_POINTER_KHR = 0x30C6;
constexpr EGLint EGL_BITMAP_PITCH_KHR = 0x30C7;
constexpr EGLint EGL_BITMAP_ORIGIN_KHR = 0x30C8;
constexpr EGLint EGL_BITMAP_PIXEL_RED_OFFSET_KHR = 0x30C9;
constexpr EGLint EGL_BITMAP_PIXEL_GREEN_OFFSET_KHR = 0x30CA;
constexpr EGLint EGL_BITMAP_PIXEL_BLUE_OFFSET_KHR = 0x30CB;
constexpr EGLint EGL_BITMAP_PIXEL_ALPHA_OFFSET_KHR = 0x30CC;
constexpr EGLint EGL_UPPER_LEFT_KHR = 0x30CF;

// Surface kinds answered for EGL_SURFACE_TYPE by eglQuerySurface.
constexpr EGLint SURFACE_KIND_WINDOW = 0xFFFB;
constexpr EGLint SURFACE_KIND_PBUFFER = 0xFFFA;
constexpr EGLint SURFACE_KIND_PIXMAP = 0xFFF9;
constexpr EGLint SURFACE_KIND_CLIENT_PBUFFER = 0;

// Vendor display queries (eglQueryDisplay).
constexpr EGLint DISPLAY_QUERY_ZERO = 0xFFFE;
constexpr EGLint DISPLAY_QUERY_INITIALISED = 0xFFFF;
