/*
 * Exposes byte arrays linked into the program as string views, without copying them, so the views
 * stay valid for the whole run.
 */
#include "app/documents.h"

#include <cstddef>

// Declared without a length, so sizeof cannot be used here and the size comes as a separate
// symbol.
extern const unsigned char doc_eula_md[];
extern const std::size_t doc_eula_md_size;
extern const unsigned char doc_usage_md[];
extern const std::size_t doc_usage_md_size;
extern const unsigned char doc_open_source_notices_md[];
extern const std::size_t doc_open_source_notices_md_size;
extern const unsigned char builtin_icon_png[];
extern const std::size_t builtin_icon_png_size;

namespace {
// Bytes may be inspected as char. The length is explicit, so zero bytes inside the PNG do not cut
// it short; callers must not count on a terminator.
std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

std::string_view eula_markdown() { return view(doc_eula_md, doc_eula_md_size); }
std::string_view usage_markdown() { return view(doc_usage_md, doc_usage_md_size); }
std::string_view open_source_notices_markdown() {
  return view(doc_open_source_notices_md, doc_open_source_notices_md_size);
}
std::string_view window_icon_png() { return view(builtin_icon_png, builtin_icon_png_size); }
