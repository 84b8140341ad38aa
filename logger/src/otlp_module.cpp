/*
 * Finds the exporter's shared library on disk, loads it and returns the table of factory functions
 * it exports. module picks the path and calls load_module once, then keeps the outcome for the
 * life of the process.
 */
#include "otlp_module.hpp"

#include <dlfcn.h>

#include <system_error>

#include <fmt/format.h>

namespace vantor_logger::otlp {

std::expected<const Module*, std::string> load_module(const std::filesystem::path& file) {
    // Never closed: the providers' code and their export threads run from it.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(fmt::format("cannot load the OTLP exporter module: {}", ::dlerror()));
    const void* entry = ::dlsym(handle, module_symbol);
    if (!entry) {
        // Copied before dlclose, which may overwrite the message.
        std::string reason = ::dlerror();
        ::dlclose(handle);
        return std::unexpected(fmt::format("cannot load the OTLP exporter module: {}", reason));
    }
    return static_cast<const Module*>(entry);
}

const std::expected<const Module*, std::string>& module() {
    // A static local is initialized once even with concurrent first callers. A failure is kept too
    // and not tried again.
    static const auto loaded = []() -> std::expected<const Module*, std::string> {
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return std::unexpected(fmt::format("cannot find the OTLP exporter module: the program's own path "
                                               "cannot be read: {}",
                                               error.message()));
        }
        // Beside the program in a build tree; in lib/sentrel/ beside its bin/ directory once installed.
        const std::filesystem::path beside = program.parent_path() / module_file_name;
        const std::filesystem::path installed = program.parent_path().parent_path() / "lib" / "sentrel" / module_file_name;
        // For /opt/app/bin/prog the second candidate is /opt/app/lib/sentrel/libvantor_otlp.so. It
        // is used only if it exists and the first does not; with neither there, the load of the
        // first gives the error.
        return load_module(std::filesystem::exists(beside, error) || !std::filesystem::exists(installed, error)
                               ? beside
                               : installed);
    }();
    return loaded;
}

}  // namespace vantor_logger::otlp
