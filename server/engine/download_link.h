#pragma once
// Download links come from outside (the archive list, the database): only
// https links may be fetched, the local name is the link's last component and
// must be a safe file name, and a link shown in a Markdown text must not be
// able to add markup of its own.

#include <string>
#include <string_view>

// Throws std::runtime_error naming the link when its scheme is not https
// (compared without case, as URL schemes are).
void check_download_link(std::string_view link);

// The text after the link's last '/', checked with check_safe_file_name;
// throws std::runtime_error naming the link when it is not a safe name.
std::string link_file_name(const std::string& link);

// Backslash-escapes Markdown punctuation; control bytes become %XX.
std::string markdown_escape(std::string_view text);
// Percent-encodes what could end or re-open a link target: spaces,
// parentheses, angle brackets, backslashes and control bytes.
std::string markdown_link_target(std::string_view target);
// "[text](target)" with both parts made inert as above.
std::string markdown_link(std::string_view text, std::string_view target);
