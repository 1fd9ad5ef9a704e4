#pragma once
// Configuration a handler loads before it runs, and argument lists for retained workers.
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/error.hpp"

namespace velmora::cli {

// Loads <data dir>/.env without overriding what is set, then <folder>/.env with the credential
// override of the .env loader; missing files are skipped.
core::Status load_engine_env(const std::filesystem::path& folder);

// Appends the option and its value as two entries when the value is present.
template <class T>
void push_opt_arg(std::vector<std::string>& args, std::string_view option, const std::optional<T>& value) {
    if (!value) return;
    args.emplace_back(option);
    if constexpr (std::same_as<T, std::filesystem::path>) {
        args.push_back(value->native());
    } else if constexpr (std::convertible_to<T, std::string>) {
        args.push_back(*value);
    } else {
        args.push_back(std::to_string(*value));
    }
}

}  // namespace velmora::cli
