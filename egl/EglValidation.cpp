// The argument checks of the EGL entry points (see EglValidation.h).

#include "egl/EglValidation.h"

#include <bit>
#include <cstdint>

#include "egl/EglPlatform.h"
#include "contracts/platform/libtorv.h"

namespace egl {

namespace {

// The VG attributes shared by every kind of surface; false for a bad name
// or value.
bool readVgAttribute(EGLint name, EGLint value, EGLint renderable, EglSurface& surface) {
    // The callers try their own attribute names first and hand the rest here, so false ends as
    // EGL_BAD_ATTRIBUTE in each of them. The surface is written only once a value has been
    // accepted.
    if (name == EGL_VG_COLORSPACE) {
        // The configuration must be able to render OpenVG: without EGL_OPENVG_BIT even the default
        // value is refused.
        if (!(renderable & EGL_OPENVG_BIT) ||
            (value != EGL_VG_COLORSPACE_sRGB && value != EGL_VG_COLORSPACE_LINEAR))
            return false;
        surface.vgColorspace = value;
        return true;
    }
    if (name == EGL_VG_ALPHA_FORMAT) {
        if (!(renderable & EGL_OPENVG_BIT) ||
            (value != EGL_VG_ALPHA_FORMAT_NONPRE && value != EGL_VG_ALPHA_FORMAT_PRE))
            return false;
        surface.vgAlphaFormat = value;
        return true;
    }
    return false;
}

// A power of two has a single bit set, so clearing the lowest set bit leaves nothing: 8 & 7 is 0,
// while 12 & 11 is 8. Zero passes as well. The sign test has to come first, because it keeps value
// - 1 from overflowing on the smallest integer.
bool isPowerOfTwoOrZero(EGLint value) { return value >= 0 && (value & (value - 1)) == 0; }

// 1000 becomes 512 and 512 stays 512. Zero and negative values come back unchanged, and the cast
// is there because std::bit_floor takes only unsigned types. The result is never above the input,
// so a size clamped earlier stays within its limit.
EGLint roundDownToPowerOfTwo(EGLint value) {
    return value > 0 ? static_cast<EGLint>(std::bit_floor(static_cast<std::uint32_t>(value)))
                     : value;
}

// Checks the whole record but looks at just three enumerated attributes; the values of the others
// are not judged here. The default criteria must pass too, since validateChooseConfig runs this on
// defaults mixed with the caller's values.
bool criteriaValid(const EglConfigRecord& criteria) {
    EGLint transparent = criteria[CFG_EGL_TRANSPARENT_TYPE];
    if (transparent != EGL_DONT_CARE && transparent != EGL_NONE &&
        transparent != EGL_TRANSPARENT_RGB)
        return false;
    EGLint caveat = criteria[CFG_EGL_CONFIG_CAVEAT];
    if (caveat != EGL_DONT_CARE && caveat != EGL_NONE && caveat != EGL_SLOW_CONFIG &&
        caveat != EGL_NON_CONFORMANT_CONFIG)
        return false;
    EGLint bufferType = criteria[CFG_EGL_COLOR_BUFFER_TYPE];
    return bufferType == EGL_DONT_CARE || bufferType == EGL_RGB_BUFFER ||
           bufferType == EGL_LUMINANCE_BUFFER;
}

// The configuration's record, or EGL_BAD_CONFIG for a handle the catalogue
// does not have.
EGLint readConfig(const Entry& entry, EGLConfig config, SurfaceRequest& request) {
    // On a bad handle the request is left untouched. On success the record is filled in, and the
    // callers read the surface type and renderable bits from it.
    if (!configIsValid(config)) return EGL_BAD_CONFIG;
    configBuild(request.config, config, entry.state->panel);
    return EGL_SUCCESS;
}

// The defaults of every surface: sRGB, non-premultiplied alpha.
void surfaceDefaults(EglSurface& settings) {
    // Has to run before the attribute list is read, because the list overwrites these values.
    settings.vgColorspace = EGL_VG_COLORSPACE_sRGB;
    settings.vgAlphaFormat = EGL_VG_ALPHA_FORMAT_NONPRE;
}

// The pbuffer attribute list into the request's size and texture fields.
EGLint readPbufferAttributes(const EGLint* attribs, EGLint renderable, EglSurface& settings) {
    // Both texture fields start as EGL_NO_TEXTURE so that a list naming neither passes the pairing
    // test in checkPbufferShape. The size and the three flags are not reset here: they keep what
    // the request arrived with unless the list names them.
    PbufferTail& tail = settings.tail.pbuffer;
    tail.textureFormat = EGL_NO_TEXTURE;
    tail.textureTarget = EGL_NO_TEXTURE;
    // A null list counts as empty. EGL_NONE ends the list only in the name position, and when a
    // name is repeated the last value wins.
    for (const EGLint* pair = attribs; pair && pair[0] != EGL_NONE; pair += 2) {
        EGLint name = pair[0], value = pair[1];
        // The cases store the value even when it is refused; the error return after the switch
        // then ends the request, so the settings mean something only on EGL_SUCCESS.
        bool ok = true;
        switch (name) {
            case EGL_WIDTH:
                // Zero is a legal size. Refusing negatives here means the shape check only has to
                // compare against the upper limit.
                ok = value >= 0;
                settings.width = value;
                break;
            case EGL_HEIGHT:
                ok = value >= 0;
                settings.height = value;
                break;
            case EGL_LARGEST_PBUFFER: tail.largest = value != 0; break;
            case EGL_BIND_TO_TEXTURE_RGB:
            case EGL_BIND_TO_TEXTURE_RGBA: tail.bindToTexture = value == 1; break;
            case EGL_TEXTURE_FORMAT:
                // Only the single value is judged here. Whether format and target fit together
                // waits for checkPbufferShape, as the two may come in either order.
                ok = (renderable & EGL_OPENGL_ES_BIT) &&
                     (value == EGL_NO_TEXTURE || value == EGL_TEXTURE_RGB ||
                      value == EGL_TEXTURE_RGBA);
                tail.textureFormat = value;
                break;
            case EGL_TEXTURE_TARGET:
                ok = (renderable & EGL_OPENGL_ES_BIT) &&
                     (value == EGL_NO_TEXTURE || value == EGL_TEXTURE_2D);
                tail.textureTarget = value;
                break;
            case EGL_MIPMAP_TEXTURE:
                ok = (renderable & EGL_OPENGL_ES_BIT) != 0;
                tail.mipmapTexture = value != 0;
                break;
            default: ok = readVgAttribute(name, value, renderable, settings); break;
        }
        if (!ok) return EGL_BAD_ATTRIBUTE;
    }
    return EGL_SUCCESS;
}

// The pbuffer's size against the configuration's largest (EGL_LARGEST_PBUFFER
// clamps it) and its texture fields against each other; a 2D texture is a
// power of two on each side (EGL_LARGEST_PBUFFER rounds down to one).
EGLint checkPbufferShape(EGLConfig config, EglSurface& settings) {
    // Clamping must come before rounding. With a limit of 3000, a 5000 by 300 2D texture with
    // EGL_LARGEST_PBUFFER is clamped to 3000 by 300 and then rounded to 2048 by 256.
    PbufferTail& tail = settings.tail.pbuffer;
    EGLint maxSize = configMaxPbufferSize(config);
    if (settings.width > maxSize || settings.height > maxSize) {
        // A limit of zero or less leaves no usable size to clamp to, so EGL_LARGEST_PBUFFER does
        // not help there.
        if (!tail.largest || maxSize <= 0) return EGL_BAD_ALLOC;
        // Each side is clamped on its own, so the proportions of the request are not kept.
        settings.width = settings.width > maxSize ? maxSize : settings.width;
        settings.height = settings.height > maxSize ? maxSize : settings.height;
    }
    // Format and target must be both set or both EGL_NO_TEXTURE; comparing the two tests for
    // equality catches either one standing alone.
    if ((tail.textureFormat == EGL_NO_TEXTURE) != (tail.textureTarget == EGL_NO_TEXTURE) ||
        (tail.bindToTexture && tail.mipmapTexture))
        return EGL_BAD_ATTRIBUTE;
    if (tail.textureTarget == EGL_TEXTURE_2D) {
        if (tail.largest) {
            settings.width = roundDownToPowerOfTwo(settings.width);
            settings.height = roundDownToPowerOfTwo(settings.height);
        } else if (!isPowerOfTwoOrZero(settings.width) || !isPowerOfTwoOrZero(settings.height)) {
            return EGL_BAD_ATTRIBUTE;
        }
    }
    return EGL_SUCCESS;
}

}  // namespace

// --- Configurations ------------------------------------------------------

EGLint validateGetConfigAttrib(EGLConfig config, const EGLint* value) {
    // The handle is checked before the output pointer, so a call with both wrong reports
    // EGL_BAD_CONFIG.
    if (!configIsValid(config)) return EGL_BAD_CONFIG;
    return validateOutput(value);
}

EGLint validateChooseConfig(const EGLint* attribs, const EGLint* count, ConfigCriteria& criteria) {
    if (!count) return EGL_BAD_PARAMETER;
    // The defaults go in first, so an attribute the list leaves out keeps its default criterion.
    configDefaultCriteria(criteria.record);
    for (const EGLint* pair = attribs; pair && pair[0] != EGL_NONE; pair += 2) {
        EGLint name = pair[0];
        EGLint value = pair[1];
        // Handled ahead of the index lookup because the pixmap is kept beside the record, in
        // criteria.pixmap, and not as one of its values.
        if (name == EGL_MATCH_NATIVE_PIXMAP) {
            if (value == EGL_DONT_CARE) continue;
            // The application's bitmap handle only goes through the
            // platform's checked description query.
            HGDIOBJ bitmap =
                reinterpret_cast<HGDIOBJ>(static_cast<std::uintptr_t>(static_cast<DWORD>(value)));
            // GetObjectW returns the number of bytes it filled in. Only a DIB section fills a
            // whole DIBSECTION; a device-dependent bitmap yields just the smaller BITMAP and is
            // refused, as is a handle that is no bitmap.
            if (GetObjectW(bitmap, sizeof(DIBSECTION), &criteria.pixmap) != sizeof(DIBSECTION))
                return EGL_BAD_ATTRIBUTE;
            criteria.havePixmap = true;
            continue;
        }
        int index = configAttribIndex(name);
        // A negative index means an unknown name and must be caught before it is used as a
        // subscript.
        if (index < 0) return EGL_BAD_ATTRIBUTE;
        criteria.record.values[index] = value;
        if (!criteriaValid(criteria.record)) return EGL_BAD_ATTRIBUTE;
    }
    return EGL_SUCCESS;
}

// --- Surfaces ------------------------------------------------------------

EGLint validateCreateWindowSurface(const Entry& entry, EGLConfig config, EGLNativeWindowType window,
                                   const EGLint* attribs, SurfaceRequest& request) {
    // The order of the checks decides which error a call with several faults reports:
    // configuration, window, surface type, then attributes. readConfig is not used because the
    // window check sits between the handle check and the building of the record.
    if (!configIsValid(config)) return EGL_BAD_CONFIG;
    if (!nativeWindowValid(window)) return EGL_BAD_NATIVE_WINDOW;
    configBuild(request.config, config, entry.state->panel);
    if (!(request.config[CFG_EGL_SURFACE_TYPE] & EGL_WINDOW_BIT)) return EGL_BAD_MATCH;
    EglSurface& settings = request.settings;
    surfaceDefaults(settings);
    settings.renderBuffer = EGL_BACK_BUFFER;
    EGLint renderable = request.config[CFG_EGL_RENDERABLE_TYPE];
    for (const EGLint* pair = attribs; pair && pair[0] != EGL_NONE; pair += 2) {
        // EGL_RENDER_BUFFER with any other value falls through to readVgAttribute, which does not
        // know the name, and so ends as EGL_BAD_ATTRIBUTE.
        if (pair[0] == EGL_RENDER_BUFFER &&
            (pair[1] == EGL_BACK_BUFFER || pair[1] == EGL_SINGLE_BUFFER)) {
            settings.renderBuffer = pair[1];
            continue;
        }
        if (!readVgAttribute(pair[0], pair[1], renderable, settings)) return EGL_BAD_ATTRIBUTE;
    }
    return EGL_SUCCESS;
}

EGLint validateCreatePbufferSurface(const Entry& entry, EGLConfig config, const EGLint* attribs,
                                    SurfaceRequest& request) {
    if (EGLint error = readConfig(entry, config, request); error != EGL_SUCCESS) return error;
    surfaceDefaults(request.settings);
    EGLint renderable = request.config[CFG_EGL_RENDERABLE_TYPE];
    if (EGLint error = readPbufferAttributes(attribs, renderable, request.settings);
        error != EGL_SUCCESS)
        return error;
    if (EGLint error = checkPbufferShape(config, request.settings); error != EGL_SUCCESS)
        return error;
    // Tested last, so a bad attribute or size is reported ahead of a configuration that cannot
    // make pbuffers.
    if (!(request.config[CFG_EGL_SURFACE_TYPE] & EGL_PBUFFER_BIT)) return EGL_BAD_MATCH;
    return EGL_SUCCESS;
}

EGLint validateCreatePixmapSurface(const Entry& entry, EGLConfig config, EGLNativePixmapType pixmap,
                                   const EGLint* attribs, SurfaceRequest& request,
                                   DIBSECTION& bitmap) {
    if (EGLint error = readConfig(entry, config, request); error != EGL_SUCCESS) return error;
    // No catalogue configuration has EGL_PIXMAP_BIT, so every call of this
    // catalogue ends here.
    if (!(request.config[CFG_EGL_SURFACE_TYPE] & EGL_PIXMAP_BIT)) return EGL_BAD_MATCH;
    // Fills the caller's bitmap description, which the final match against the configuration
    // reads; it must therefore succeed before that match.
    if (!nativeBitmapDescribe(pixmap, bitmap)) return EGL_BAD_NATIVE_PIXMAP;
    surfaceDefaults(request.settings);
    EGLint renderable = request.config[CFG_EGL_RENDERABLE_TYPE];
    for (const EGLint* pair = attribs; pair && pair[0] != EGL_NONE; pair += 2)
        if (!readVgAttribute(pair[0], pair[1], renderable, request.settings))
            return EGL_BAD_ATTRIBUTE;
    if (!configMatchesPixmap(request.config, bitmap)) return EGL_BAD_MATCH;
    return EGL_SUCCESS;
}

EGLint validateCreatePbufferFromClientBuffer(const Entry& entry, EGLenum type,
                                             EGLClientBuffer buffer, EGLConfig config,
                                             const EGLint* attribs, SurfaceRequest& request) {
    if (type != static_cast<EGLenum>(EGL_OPENVG_IMAGE) || buffer == 0) return EGL_BAD_PARAMETER;
    if (!configIsValid(config)) return EGL_BAD_CONFIG;
    // No attribute is accepted for this kind of surface: the list must be null or start with
    // EGL_NONE. The request's settings are not touched, only its configuration record.
    if (attribs && attribs[0] != EGL_NONE) return EGL_BAD_ATTRIBUTE;
    configBuild(request.config, config, entry.state->panel);
    return EGL_SUCCESS;
}

EGLint validateSurfaceAttribName(EGLint attribute) {
    return attribute == EGL_MIPMAP_LEVEL || attribute == EGL_SWAP_BEHAVIOR ? EGL_SUCCESS
                                                                           : EGL_BAD_ATTRIBUTE;
}

// Any name other than EGL_MIPMAP_LEVEL is treated as EGL_SWAP_BEHAVIOR, so the name must already
// have passed validateSurfaceAttribName.
EGLint validateSurfaceAttribValue(const Entry& entry, const EglSurface& surface, EGLint attribute,
                                  EGLint value) {
    // Any mipmap level is taken (the action clamps it).
    if (attribute == EGL_MIPMAP_LEVEL) return EGL_SUCCESS;
    EglConfigRecord record;
    configBuild(record, surface.config, entry.state->panel);
    if (!(record[CFG_EGL_SURFACE_TYPE] & EGL_SWAP_BEHAVIOR_PRESERVED_BIT)) return EGL_BAD_MATCH;
    if (value != EGL_BUFFER_PRESERVED && value != EGL_BUFFER_DESTROYED) return EGL_BAD_PARAMETER;
    return EGL_SUCCESS;
}

// --- Contexts and the current thread -------------------------------------

EGLint validateBindApi(EGLenum api) {
    return api == static_cast<EGLenum>(EGL_OPENGL_ES_API) ||
                   api == static_cast<EGLenum>(EGL_OPENVG_API)
               ? EGL_SUCCESS
               : EGL_BAD_PARAMETER;
}

// EGL_NONE stands for no bound API, which leaves no kind of context to create.
EGLint validateBoundApiForContext(EGLenum api) {
    return api == static_cast<EGLenum>(EGL_NONE) ? EGL_BAD_MATCH : EGL_SUCCESS;
}

EGLint validateCreateContext(const Entry& entry, EGLenum api, EGLConfig config,
                             EGLContext shareHandle, const EglContext* share, const EGLint* attribs,
                             ContextRequest& request) {
    for (const EGLint* pair = attribs; pair && pair[0] != EGL_NONE; pair += 2) {
        if (pair[0] != EGL_CONTEXT_CLIENT_VERSION) return EGL_BAD_ATTRIBUTE;
        // Without this attribute the version stays as the request arrived. The range check below
        // covers OpenVG too, so that initial value must be 1 or 2.
        request.version = pair[1];
    }
    request.es = api == static_cast<EGLenum>(EGL_OPENGL_ES_API);
    if ((!request.es && api != static_cast<EGLenum>(EGL_OPENVG_API)) ||
        (request.version != 1 && request.version != 2))
        return EGL_BAD_ATTRIBUTE;
    // A context without an OpenVG client context is an OpenGL ES one.
    bool shareEs = share && share->vgClientContext == nullptr;
    // A share handle that came with no context object is refused. Otherwise both contexts must be
    // of the same API and, for OpenGL ES, the same version: sharing a version 2 context with a
    // version 1 request gives EGL_BAD_CONTEXT. Versions are not compared between OpenVG contexts.
    if (shareHandle && (!share || shareEs != request.es ||
                        (request.es && share->clientVersion != request.version)))
        return EGL_BAD_CONTEXT;
    if (!configIsValid(config)) return EGL_BAD_CONFIG;
    EglConfigRecord record;
    configBuild(record, config, entry.state->panel);
    // Exactly one renderable bit is required, picked by API and then version; an OpenGL ES 2
    // request is not satisfied by EGL_OPENGL_ES_BIT alone.
    EGLint needed = !request.es            ? EGL_OPENVG_BIT
                    : request.version == 2 ? EGL_OPENGL_ES2_BIT
                                           : EGL_OPENGL_ES_BIT;
    if (!(record[CFG_EGL_RENDERABLE_TYPE] & needed)) return EGL_BAD_CONFIG;
    return EGL_SUCCESS;
}

EGLint validateCurrentSurfaceWhich(EGLint which) {
    return which == EGL_DRAW || which == EGL_READ ? EGL_SUCCESS : EGL_BAD_PARAMETER;
}

EGLint validateWaitNative(EGLint engine) {
    return engine == EGL_CORE_NATIVE_ENGINE ? EGL_SUCCESS : EGL_BAD_PARAMETER;
}

// --- Images --------------------------------------------------------------

namespace {

bool acceptedImageTarget(EGLenum target) {
    return target == VENDOR_IMAGE_TARGET || target == EGL_NATIVE_PIXMAP_KHR ||
           target == EGL_VG_PARENT_IMAGE_KHR || (target >= 0x30B2 && target <= 0x30B9) ||
           target == 0x30BD;
}

}  // namespace

EGLint validateCreateImage(EGLContext ctx, EGLenum target, EGLClientBuffer buffer,
                           const EGLint* attribs, ImageRequest& request) {
    bool vendor = target == VENDOR_IMAGE_TARGET;
    // The vendor target takes neither a context nor a buffer. Every other target needs a buffer
    // and must be on the accepted list; the context is not examined for those.
    if (vendor ? (ctx != 0 || buffer != 0) : (buffer == 0 || !acceptedImageTarget(target)))
        return EGL_BAD_PARAMETER;
    // Other attributes are passed over.
    for (const EGLint* pair = attribs; pair && pair[0] != EGL_NONE; pair += 2) {
        if (pair[0] == EGL_WIDTH)
            request.width = pair[1];
        else if (pair[0] == EGL_HEIGHT)
            request.height = pair[1];
        else if (pair[0] == VENDOR_IMAGE_FORMAT)
            request.format = pair[1];
    }
    return EGL_SUCCESS;
}

EGLint validateCreateSharedImage(const EGLint* options, const EGLint* attribs,
                                 ImageRequest& request) {
    // The options are single values and not pairs, hence the step of one. Each must lie from 1 to
    // 6.
    for (const EGLint* option = options; option && *option != EGL_NONE; ++option)
        if (*option < 1 || *option > 6) return EGL_BAD_PARAMETER;
    // Set before the list is read, so that a pair named 2 can replace it.
    request.format = 1;
    for (const EGLint* pair = attribs; pair && pair[0] != EGL_NONE; pair += 2) {
        EGLint name = pair[0], value = pair[1];
        bool ok = true;
        switch (name) {
            case 1:
                ok = value == 1 || value == 2 || value == 4 || value == 8;
                request.samples = value;
                break;
            case 2:
                ok = request.samples >= 1 && request.samples <= 3;
                request.format = value;
                break;
            case EGL_WIDTH:
                // Both ends are included: 0 and 1048576 pass, 1048577 does not.
                ok = value >= 0 && value <= 0x100000;
                request.width = value;
                break;
            case EGL_HEIGHT:
                ok = value >= 0 && value <= 0x100000;
                request.height = value;
                break;
            case EGL_VG_COLORSPACE:
                // The colour space is checked but not recorded in the request.
                ok = value == EGL_VG_COLORSPACE_LINEAR || value == EGL_VG_COLORSPACE_sRGB;
                break;
            case EGL_VG_ALPHA_FORMAT: break;
            // Unknown names are refused here, whereas validateCreateImage passes over them.
            default: ok = false; break;
        }
        if (!ok) return EGL_BAD_ATTRIBUTE;
    }
    return EGL_SUCCESS;
}

}  // namespace egl
