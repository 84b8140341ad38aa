/*
 * Runs the tool through a shell and gathers its standard output until the stream ends.
 */
#include "support/sqlite3_tool.hpp"

#include <cstdio>
#include <memory>

namespace sentrel::testing {

std::string sqlite3_tool(const std::filesystem::path& file, const std::string& sql) {
    // The double quotes let single-quoted SQL strings reach the tool intact.
    const std::string command = "sqlite3 '" + file.string() + "' \"" + sql + "\"";
    std::unique_ptr<FILE, int (*)(FILE*)> tool(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[256];
    while (tool && std::fgets(buffer, sizeof buffer, tool.get()) != nullptr) output += buffer;
    return output;
}

}  // namespace sentrel::testing
