#pragma once
// Download links come from outside (the archive list, the database): only
// https links may be fetched, the local name is the link's last component and
// must be a safe file name, and a link shown in a Markdown text must not be
// able to add markup of its own.

#include <string>
#include <string_view>

// Throws std::runtime_error naming the link when it is not valid UTF-8
// (records and payloads that hold it could not be written), when its scheme
// is not https (compared without case, as URL schemes are), or when it has no
// plain host: user information would be sent as a login.
void check_download_link(std::string_view link);

// True when the link's host (not its path or query) ends with `suffix`,
// compared without case; never for an empty suffix.
bool on_archive_host(const std::string& link, const std::string& suffix);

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
// before + markdown_link(text, target) + after, or nothing without a target:
// a sentence pointing at a link that a deployment may leave unset.
std::string link_sentence(std::string_view before, std::string_view text, std::string_view target,
                          std::string_view after);
