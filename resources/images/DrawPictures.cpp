// Draws the three pictures of the certificate selection dialog with cairo and
// writes them as PNG files and as a C++ source that compiles them into the
// agent:
//   105  system-certificate icon, 128x128: a paper certificate with a seal and ribbon
//   106  key-certificate icon, 128x128: a smart card with a contact chip
//   107  frame, 62x62: a thin square frame with a transparent inside
// All three are RGBA. Usage: DrawPictures OUT_DIR
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

struct Box {
  double x, y, w, h, radius;
};
struct Line {
  double x0, y0, x1, y1;
};
struct Rgb {
  double r, g, b;
};

// A rounded body over its drop shadow (offset down and right), filled with a
// linear gradient along the given line and outlined.
void ShadowedBody(cairo_t* cr, Box box, double dShadow, double dShadowAlpha, Line gradient, Rgb from, Rgb to,
                  double dOutline, Rgb outline) {
  RoundedRect(cr, box.x + dShadow, box.y + dShadow, box.w, box.h, box.radius);
  cairo_set_source_rgba(cr, 0, 0, 0, dShadowAlpha);
  cairo_fill(cr);
  RoundedRect(cr, box.x, box.y, box.w, box.h, box.radius);
  cairo_pattern_t* pattern = cairo_pattern_create_linear(gradient.x0, gradient.y0, gradient.x1, gradient.y1);
  cairo_pattern_add_color_stop_rgb(pattern, 0, from.r, from.g, from.b);
  cairo_pattern_add_color_stop_rgb(pattern, 1, to.r, to.g, to.b);
  cairo_set_source(cr, pattern);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(pattern);
  cairo_set_line_width(cr, dOutline);
  cairo_set_source_rgb(cr, outline.r, outline.g, outline.b);
  cairo_stroke(cr);
}

void DrawCertificate(cairo_t* cr) {
  // Sheet with a soft shadow, paper shading top to bottom.
  ShadowedBody(cr, {13, 9, 98, 108, 5}, 4, 0.18, {0, 9, 0, 117}, {1.0, 0.99, 0.95}, {0.95, 0.93, 0.86}, 2,
               {0.55, 0.47, 0.30});
  // Inner decorative border.
  cairo_rectangle(cr, 19.5, 15.5, 85, 95);
  cairo_set_line_width(cr, 1);
  cairo_set_source_rgb(cr, 0.75, 0.64, 0.40);
  cairo_stroke(cr);
  // Title bar and lines of text.
  cairo_set_source_rgb(cr, 0.20, 0.33, 0.60);
  cairo_rectangle(cr, 34, 24, 56, 7);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.55, 0.55, 0.55);
  for (int i = 0; i < 5; ++i) {
    double w = (i % 2) ? 60 : 70;
    cairo_rectangle(cr, 27, 42 + i * 9, w, 3);
    cairo_fill(cr);
  }
  // Ribbon tails behind the seal.
  const struct {
    Rgb colour;
    double points[10];  // five corners, x then y
  } tails[] = {{{0.70, 0.10, 0.12}, {80, 96, 74, 124, 81, 118, 87, 124, 89, 98}},
               {{0.82, 0.14, 0.16}, {92, 98, 96, 124, 101, 117, 108, 122, 101, 95}}};
  for (const auto& tail : tails) {
    cairo_set_source_rgb(cr, tail.colour.r, tail.colour.g, tail.colour.b);
    cairo_move_to(cr, tail.points[0], tail.points[1]);
    for (int i = 2; i < 10; i += 2) cairo_line_to(cr, tail.points[i], tail.points[i + 1]);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  // The seal: a scalloped gold disc with a red centre.
  const double cx = 91, cy = 88;
  cairo_new_path(cr);
  for (int i = 0; i <= 48; ++i) {
    double a = i * 2 * M_PI / 48;
    double r = (i % 2) ? 17.5 : 15.5;
    cairo_line_to(cr, cx + r * cos(a), cy + r * sin(a));
  }
  cairo_close_path(cr);
  cairo_pattern_t* gold = cairo_pattern_create_radial(cx - 5, cy - 5, 2, cx, cy, 18);
  cairo_pattern_add_color_stop_rgb(gold, 0, 1.0, 0.90, 0.45);
  cairo_pattern_add_color_stop_rgb(gold, 1, 0.80, 0.58, 0.12);
  cairo_set_source(cr, gold);
  cairo_fill(cr);
  cairo_pattern_destroy(gold);
  cairo_arc(cr, cx, cy, 10, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 0.78, 0.12, 0.14);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.98, 0.85, 0.45);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
}

void DrawSmartCard(cairo_t* cr) {
  // Card with a shadow, in landscape across the square, shaded corner to corner.
  ShadowedBody(cr, {5, 24, 114, 76, 9}, 4, 0.20, {5, 24, 119, 100}, {0.30, 0.56, 0.90}, {0.10, 0.28, 0.62}, 1.5,
               {0.07, 0.20, 0.45});
  // A light band and a few printed lines.
  cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
  cairo_rectangle(cr, 6, 36, 112, 10);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.75);
  cairo_rectangle(cr, 60, 66, 48, 4);
  cairo_fill(cr);
  cairo_rectangle(cr, 60, 76, 36, 4);
  cairo_fill(cr);
  cairo_rectangle(cr, 18, 88, 56, 4);
  cairo_fill(cr);
  // The contact chip: gold plate divided into contact pads.
  const double x = 18, y = 54, w = 32, h = 26;
  RoundedRect(cr, x, y, w, h, 4);
  cairo_pattern_t* gold = cairo_pattern_create_linear(x, y, x + w, y + h);
  cairo_pattern_add_color_stop_rgb(gold, 0, 1.0, 0.88, 0.50);
  cairo_pattern_add_color_stop_rgb(gold, 1, 0.78, 0.58, 0.18);
  cairo_set_source(cr, gold);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(gold);
  cairo_set_source_rgb(cr, 0.50, 0.36, 0.08);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);
  cairo_move_to(cr, x, y + h / 3);
  cairo_line_to(cr, x + w, y + h / 3);
  cairo_move_to(cr, x, y + 2 * h / 3);
  cairo_line_to(cr, x + w, y + 2 * h / 3);
  cairo_move_to(cr, x + w / 2, y);
  cairo_line_to(cr, x + w / 2, y + h / 3);
  cairo_move_to(cr, x + w / 2, y + 2 * h / 3);
  cairo_line_to(cr, x + w / 2, y + h);
  cairo_stroke(cr);
  RoundedRect(cr, x + 10, y + h / 3 + 1.5, w - 20, h / 3 - 3, 2);
  cairo_stroke(cr);
}

void DrawFrame(cairo_t* cr) {
  // A one-pixel grey square with a faint inner highlight; the inside stays
  // transparent so the icon drawn first shows through.
  cairo_set_line_width(cr, 1);
  RoundedRect(cr, 0.5, 0.5, 61, 61, 4);
  cairo_set_source_rgba(cr, 0.55, 0.60, 0.68, 1.0);
  cairo_stroke(cr);
  RoundedRect(cr, 1.5, 1.5, 59, 59, 3);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.6);
  cairo_stroke(cr);
}

cairo_status_t Collect(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<unsigned char>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

bool Render(int size, void (*draw)(cairo_t*), std::vector<unsigned char>& png) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size), cairo_surface_destroy);
  Context cr(cairo_create(surface.get()), cairo_destroy);
  draw(cr.get());
  cairo_surface_flush(surface.get());
  return cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS &&
         cairo_surface_write_to_png_stream(surface.get(), Collect, &png) == CAIRO_STATUS_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  struct Picture {
    int id;
    int size;
    void (*draw)(cairo_t*);
    std::vector<unsigned char> png;
  } pictures[] = {{105, 128, DrawCertificate, {}}, {106, 128, DrawSmartCard, {}}, {107, 62, DrawFrame, {}}};

  std::ofstream source(dir + "/SelectionPictures.cpp");
  source << "// Written by DrawPictures at build time; do not edit.\n"
            "#include \"FoundationLibrary.h\"\n\nnamespace {\n";
  for (Picture& p : pictures) {
    if (!Render(p.size, p.draw, p.png)) {
      std::fprintf(stderr, "cannot draw picture %d\n", p.id);
      return 1;
    }
    std::ofstream file(dir + "/" + std::to_string(p.id) + ".png", std::ios::binary);
    file.write(reinterpret_cast<const char*>(p.png.data()), static_cast<std::streamsize>(p.png.size()));
    source << "const BYTE k" << p.id << "[] = {";
    for (size_t i = 0; i < p.png.size(); ++i) source << (i % 20 ? "" : "\n") << int(p.png[i]) << ',';
    source << "};\n";
    if (!file) return 1;
  }
  source << "}  // namespace\n\n"
            "bool FindPngResource(DWORD dwId, const BYTE** ppbData, DWORD* pcbData) {\n"
            "  switch (dwId) {\n";
  for (const Picture& p : pictures) {
    source << "    case " << p.id << ": *ppbData = k" << p.id << "; *pcbData = sizeof k" << p.id << "; return true;\n";
  }
  source << "    default: return false;\n  }\n}\n";
  return source ? 0 : 1;
}
