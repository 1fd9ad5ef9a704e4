#pragma once
// Whether a newer desktop version is published, and the self-update answers: this desktop installs
// nothing by itself, so readiness is always "not-supported".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"
#include "velmora/desktop/auth/gateway_request.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppBuild = "0";
inline constexpr std::string_view kPackageRevision = "1";

struct UpdateInfo {
    std::string version;
    bool self_update = false;

    core::OrderedJson to_json() const;
};

enum class UpdateReadiness { Ok, Busy, NotInApplications, NotWritable, NotSupported };
enum class AppUpdateError { Busy, NotInApplications, NotWritable, Failed };
std::string readiness_error(UpdateReadiness readiness);
std::string install_error(AppUpdateError error);

// Any standard UUID text (bare or hyphenated hex, in braces, or after "urn:uuid:"), but not nil.
bool is_usable_install_id(std::string_view text);
// The stored id, trimmed and as stored; else a new lower-case v4 id, written (a failed write is
// passed over).
std::string load_install_id(const fs::path& path);
// The update check's headers, in their order.
llm::HeaderSet update_headers(std::string_view install_id, std::string_view platform);
// The published build as text: a number as its JSON text, a string as is, anything else "0".
std::string build_text(const core::Json* build);

// Commands.
std::optional<UpdateInfo> check_for_update(const GatewaySettings& settings);
std::string app_update_readiness();
std::expected<void, std::string> start_app_update();
std::expected<void, std::string> install_app_update();
void cancel_app_update();

}  // namespace velmora::desktop
