#pragma once

#include <string>

// Replaces every ${NAME} in `input` by the environment value, re-scanning from
// the start so values may hold references (at most 64 replacements). Writes the
// result to `output` and returns "", or an error text beginning "\n* "; on error
// `output` keeps the replacements made so far.
std::string expand_env_vars(const std::string& input, std::string& output);
