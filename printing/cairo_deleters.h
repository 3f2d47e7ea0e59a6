/*
 * Deleters that let std::unique_ptr release cairo and pango objects with the matching library
 * call. cairo contexts, surfaces and font options are destroyed, pango contexts and layouts are
 * unreferenced as GObjects, and font descriptions and attribute lists are freed or unreferenced.
 */
#pragma once
// Owning handles for cairo and pango objects.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>

struct TCairoDestroyer {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct TCairoSurfaceDestroyer {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct TCairoFontOptionsDestroyer {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};
// Takes void* so one deleter serves every GObject type; unref drops one reference, and the object
// is freed only when none remain.
struct TGObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct TPangoFontDescriptionFree {
  void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};
struct TPangoAttrListUnref {
  void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};

using TCairoPtr = std::unique_ptr<cairo_t, TCairoDestroyer>;
using TCairoSurfacePtr = std::unique_ptr<cairo_surface_t, TCairoSurfaceDestroyer>;
using TCairoFontOptionsPtr = std::unique_ptr<cairo_font_options_t, TCairoFontOptionsDestroyer>;
using TPangoContextPtr = std::unique_ptr<PangoContext, TGObjectUnref>;
using TPangoLayoutPtr = std::unique_ptr<PangoLayout, TGObjectUnref>;
using TPangoFontDescriptionPtr = std::unique_ptr<PangoFontDescription, TPangoFontDescriptionFree>;
using TPangoAttrListPtr = std::unique_ptr<PangoAttrList, TPangoAttrListUnref>;
