#pragma once
// Names that arrive from outside (a download link's last component, a server
// listing) become local paths; only plain single-component names may pass.

#include <string>
#include <string_view>

// True for a non-empty name of at most 255 characters from [A-Za-z0-9._+-]
// that is not "." or "..". '+' appears in GUPPI source names (J0332+5434).
bool is_safe_file_name(std::string_view name);

// Bytes outside printable ASCII, and backslashes, as \xNN: how names and
// texts from outside (a link, a server's error message) enter messages, so
// none can write control sequences to a terminal.
std::string printable_text(std::string_view text);

// Throws std::runtime_error naming the rejected name (non-printable bytes
// escaped) when is_safe_file_name(name) is false.
void check_safe_file_name(std::string_view name);
