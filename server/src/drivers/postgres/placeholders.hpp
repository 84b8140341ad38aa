#pragma once
// The placeholders of a statement text in the numbered form that PostgreSQL takes, so that the
// stores can write one text for every backend with "?" placeholders.

#include <string>
#include <string_view>

namespace sentrel::drivers {

// `sql` with each "?" placeholder numbered in order ("$1", "$2", ...). A "?" inside a string
// literal, a quoted name, a dollar-quoted body or a comment is text and stays; so does every "?"
// of a text that numbers its own placeholders (one holding "$1"), which is returned as it is.
// PostgreSQL's JSON operators "?", "?|" and "?&" are therefore written as their functions
// (jsonb_exists and the like) in the texts sent here.
std::string numbered_placeholders(std::string_view sql);

}  // namespace sentrel::drivers
