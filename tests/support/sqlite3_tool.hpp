#pragma once
// The sqlite3 command-line tool on a database file, as an operator would run it.

#include <filesystem>
#include <string>

namespace sentrel::testing {

// What the tool prints for `sql` on the file.
std::string sqlite3_tool(const std::filesystem::path& file, const std::string& sql);

}  // namespace sentrel::testing
