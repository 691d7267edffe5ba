#pragma once
// Opens a link from rendered Markdown with the desktop's opener. Links may come
// from outside (archive records end up in error texts), so only http, https and
// mailto pass, the URL is one argv element with no shell, and the opener runs
// in the background: its exit is collected by a detached waiter, never the GUI.

#include <string>
#include <string_view>

// True for an http, https or mailto URL that cannot be read as an option or
// smuggle Markdown or control characters.
bool is_openable_url(std::string_view url);

// Starts `opener url`; false (with a warning) when refused or not started.
bool open_url(const std::string& url, const std::string& opener = "xdg-open");
