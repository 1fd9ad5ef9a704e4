/*
 * Asks the gateway for the latest release and reports it if it is newer than the running version.
 * Each request carries a random install id, which is kept in a file in the data folder and made
 * anew when that file is missing or unusable. Any failure along the way gives an empty result, so
 * a caller cannot tell a failed check from having no update. Installing from within the app is not
 * offered: the functions for it return fixed error codes or do nothing.
 */
#include "velmora/desktop/updates/update_check.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>

#include "velmora/config/paths.hpp"
#include "velmora/core/io.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/desktop/auth/session_store.hpp"
#include "velmora/desktop/contracts/version_key.hpp"

namespace velmora::desktop {

namespace {

std::string_view readiness_text(UpdateReadiness r) {
    switch (r) {
        case UpdateReadiness::Ok: return "ok";
        case UpdateReadiness::Busy: return "busy";
        case UpdateReadiness::NotInApplications: return "not-in-applications";
        case UpdateReadiness::NotWritable: return "not-writable";
        case UpdateReadiness::NotSupported: return "not-supported";
    }
    return "not-supported";
}

// The cast matters because isxdigit is undefined for negative values, which a signed char gives
// for non-ASCII bytes.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Only text is lowered, so prefix must be passed in lower case. "URN:UUID:" matches "urn:uuid:",
// but a capital letter in prefix could not match anything.
bool ascii_iequal_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

std::string new_install_id() {
    uuid_t id;
    uuid_generate_random(id);
    // The text form of a UUID has 36 characters, and uuid_unparse_lower adds a terminating null.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace

core::OrderedJson UpdateInfo::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["version"] = version;
    j["selfUpdate"] = self_update;
    return j;
}

std::string readiness_error(UpdateReadiness readiness) { return std::string(readiness_text(readiness)); }

std::string install_error(AppUpdateError error) {
    switch (error) {
        case AppUpdateError::Busy: return "busy";
        case AppUpdateError::NotInApplications: return "not-in-applications";
        case AppUpdateError::NotWritable: return "not-writable";
        case AppUpdateError::Failed: return "failed";
    }
    return "failed";
}

// Accepts a UUID with hyphens (36 characters) or without (32), either of them bare, in braces or
// after "urn:uuid:". For example, 38 characters in braces shrink to 36 and go through the hyphen
// check. An id made up entirely of zeros is refused, as it would not tell one install from
// another.
bool is_usable_install_id(std::string_view text) {
    if (ascii_iequal_prefix(text, "urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Comparing the two conditions catches a missing hyphen and a misplaced one alike.
            // With hyphens at exactly four places, 32 digits remain.
            if (dash_place != (text[i] == '-')) return false;
            if (!dash_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return false;
    }
    if (!std::all_of(digits.begin(), digits.end(), is_hex)) return false;
    return std::any_of(digits.begin(), digits.end(), [](char c) { return c != '0'; });
}

// A usable id is returned as the file spells it, apart from the trimming, so braces or capitals
// are kept. Otherwise a new id replaces the content of the file.
std::string load_install_id(const fs::path& path) {
    if (auto text = core::read_text_file(path)) {
        const std::string_view id = core::trim_unicode(*text);
        if (is_usable_install_id(id)) return std::string(id);
    }
    std::string id = new_install_id();
    (void)core::atomic_write(path, id);  // the next check makes another one
    return id;
}

// The app version goes out under two header names, both filled from kAppVersion. No session token
// is among these headers.
llm::HeaderSet update_headers(std::string_view install_id, std::string_view platform) {
    llm::HeaderSet h;
    h.set(std::string(kClientVersionHeader), std::string(kAppVersion));
    h.set("X-Velmora-Install", std::string(install_id));
    h.set("X-Velmora-Version", std::string(kAppVersion));
    h.set("X-Velmora-Platform", std::string(platform));
    h.set("X-Velmora-Package-Revision", std::string(kPackageRevision));
    return h;
}

// The build may arrive as a string or a number: 42 and "42" both give "42". A missing build, null
// or any other type counts as "0".
std::string build_text(const core::Json* build) {
    if (!build) return "0";
    if (build->is_string()) return build->get<std::string>();
    if (build->is_number()) return core::to_json_compact(*build);
    return "0";
}

std::optional<UpdateInfo> check_for_update(const GatewaySettings& settings) {
    load_session_env();
    const std::string base = gateway_base_url(settings.build);
    const fs::path id_path = config::data_dir() / "install-id";
    auto client = gateway_client(settings, kUpdateTimeoutS);
    if (!client) return std::nullopt;
    // Loaded after the client exists, so a check that cannot start does not create an id file.
    const std::string install_id = load_install_id(id_path);
    const auto reply = gateway_get(*client, gateway_url(base, "/api/updates/latest"),
                                   update_headers(install_id, settings.build.platform));
    if (!reply || !is_success(reply->status)) return std::nullopt;
    const auto doc = core::parse_json(reply->body);
    if (!doc || !doc->is_object()) return std::nullopt;
    const core::Json* version = json_member(*doc, "version");
    if (!version || !version->is_string()) return std::nullopt;
    // The version must be a string, but the build is optional because build_text supplies "0" for
    // it.
    auto newer = newer_version(version->get_ref<const std::string&>(), build_text(json_member(*doc, "build")), kAppVersion);
    if (!newer) return std::nullopt;
    // Self-update is reported as false, in line with start_app_update below, which refuses every
    // call.
    return UpdateInfo{std::move(*newer), false};
}

std::string app_update_readiness() { return readiness_error(UpdateReadiness::NotSupported); }

// Fails with the same code that app_update_readiness returns, so asking first and starting
// directly give one answer.
std::expected<void, std::string> start_app_update() {
    return std::unexpected(readiness_error(UpdateReadiness::NotSupported));
}

std::expected<void, std::string> install_app_update() { return std::unexpected(install_error(AppUpdateError::Failed)); }

// Has nothing to stop, because start_app_update does not begin any work.
void cancel_app_update() {}

}  // namespace velmora::desktop
