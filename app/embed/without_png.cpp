// A build without libpng and FreeType (the browser's, whose page draws and saves its pictures itself):
// the PNG writers say so to whatever asks for a PNG file (the embedding refuses such steps before
// they run).
#include "app/scope.h"
#include "sim/models/png.h"

namespace {

bool no_png(const std::string& path, std::string* error) {
    if (error) *error = "cannot write " + path + ": this build writes no PNG files";
    return false;
}

} // namespace

bool sim::write_png_rgb(const std::string& path, int, int, const uint8_t*, int, std::string* error) {
    return no_png(path, error);
}

bool sim::app::render_scope_png(const std::string& path, const ScopeData&, std::string* error) {
    return no_png(path, error);
}
