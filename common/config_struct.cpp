/*
 * Builds the default settings and the paths of shareable tag images, and tests files for
 * readability. Default construction touches the disk, since the default share directory must
 * exist; the Blank form skips that for a decoder that supplies the values itself.
 */
#include "common/config_struct.h"

#include "common/safe_name.h"
#include "common/share_path.h"
#include "common/utilities.h"

#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The program cannot run without its share directory: fail loudly here.
fs::path ensure_default_share_path() {
  fs::path share = default_share_path();
  if (share.empty())
    throw std::runtime_error("No share directory: neither HOME nor SKYVANE_SHARE is set");
  std::error_code ec;
  // The non-throwing calls let a failure be raised with the path and the system's reason in the
  // message.
  if (!fs::exists(share, ec)) {
    fs::create_directories(share, ec);
    if (ec) throw std::runtime_error(fmt::format("Unable to create share directory {}: {}", share.string(), ec.message()));
  }
  return share.lexically_normal();
}

}  // namespace

ConfigStruct::ConfigStruct() : share_path(ensure_default_share_path().string()) {
  server.local_backends.emplace_back();
  instance_uuid = generate_uuid();
  strings = make_strings();
}

ConfigStruct::ConfigStruct(Blank) {}

fs::path shareable_tag_path(const ConfigStruct& settings, const std::string& name) {
  // Checked before joining, because a name such as "../x" would lead out of shareable_tags.
  check_safe_file_name(name);
  return fs::path(settings.share_path) / "shareable_tags" / (name + ".png");
}

fs::path shareable_tag_path_create(const ConfigStruct& settings, const std::string& name) {
  fs::path path = shareable_tag_path(settings, name);
  std::error_code ec;
  // A failed status query is treated as nothing there, so the throwing create_directories below
  // can report the cause.
  fs::file_status status = fs::status(path.parent_path(), ec);
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none)
    fs::create_directories(path.parent_path());
  return path;
}

bool file_exists(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return false;
  std::fclose(file);
  return true;
}
