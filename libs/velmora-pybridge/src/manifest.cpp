/*
 * Loads the worker manifest and turns a command name into a script path. load_worker_manifest goes
 * over the text twice: once into a document tree, where a repeated key can no longer be seen, and
 * once through DuplicateKeyScan, which sees each key as it comes. manifest_from_json then checks
 * fields and types. A caller takes the spec from find_worker, passes its entrypoint through
 * validate_worker_entrypoint, and joins the result to a root with resolve_worker_entrypoint, which
 * doesn't repeat the check.
 */
#include "velmora/pybridge/manifest.hpp"

#include <set>

#include <fmt/format.h>

#include "velmora/core/io.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::pybridge {

using core::Json;
using core::VelmoraError;

namespace {

constexpr const char* kManifestKeys[] = {"workers"};
constexpr const char* kEntryKeys[] = {"command",    "worker", "version", "entrypoint", "entrypoint_root",
                                      "owner",      "retained_reason"};

template <std::size_t N>
bool listed(const char* const (&keys)[N], const std::string& key) {
    for (const char* k : keys)
        if (key == k) return true;
    return false;
}

// Finds a listed key given twice, in the manifest object or in one of its entries; keys the
// manifest doesn't know may repeat, as they are ignored anyway.
class DuplicateKeyScan {
public:
    // Manifest is the outermost object, Workers the array under its "workers" key, and Entry an
    // object directly inside that array. Everything else is Other, and so is all that it holds, so
    // an "owner" repeated inside an unknown key's object isn't reported.
    enum class Role { Other, Manifest, Workers, Entry };

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(std::int64_t) { return value(); }
    bool number_unsigned(std::uint64_t) { return value(); }
    bool number_float(double, const std::string&) { return value(); }
    bool string(std::string&) { return value(); }
    bool binary(std::vector<std::uint8_t>&) { return value(); }
    bool start_object(std::size_t) {
        // child_role reads the top frame as the parent, so it must run before the new frame is
        // pushed; the argument is evaluated first, which ensures that.
        frames_.push_back({true, child_role(true), {}, {}});
        return true;
    }
    bool start_array(std::size_t) {
        frames_.push_back({false, child_role(false), {}, {}});
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(std::string& k) {
        auto& frame = frames_.back();
        // Kept for child_role, which needs to know the key under which a nested container starts.
        frame.key = k;
        const bool checked = (frame.role == Role::Manifest && listed(kManifestKeys, k)) ||
                             (frame.role == Role::Entry && listed(kEntryKeys, k));
        // insert reports false for a key already seen in this object. Returning false stops the
        // parse at once: for {"workers": [], "workers": []} at the second key, with duplicate set
        // to "workers".
        if (checked && !frame.seen.insert(k).second) {
            duplicate = k;
            return false;
        }
        return true;
    }
    // Stops the parse but leaves duplicate empty, which is how the loader tells this from a
    // repeated key.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::string duplicate;

private:
    struct Frame {
        bool object;
        Role role;
        std::set<std::string> seen;
        std::string key;
    };
    Role child_role(bool object) const {
        if (frames_.empty()) return object ? Role::Manifest : Role::Other;
        const auto& parent = frames_.back();
        if (parent.role == Role::Manifest && parent.key == "workers" && !object) return Role::Workers;
        if (parent.role == Role::Workers && object) return Role::Entry;
        return Role::Other;
    }
    bool value() { return true; }
    bool end() {
        frames_.pop_back();
        return true;
    }
    std::vector<Frame> frames_;
};

std::string where(std::size_t index) { return fmt::format("workers[{}]", index); }

// Errors are plain text naming the field and the zero-based entry; load_worker_manifest adds the
// file's path.
std::expected<std::string, std::string> required_text(const Json& entry, const char* key, std::size_t index) {
    const auto it = entry.find(key);
    if (it == entry.end()) return std::unexpected(fmt::format("missing field `{}` in {}", key, where(index)));
    if (!it->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}` in {}",
                                           core::json_type_name(*it), key, where(index)));
    return it->get<std::string>();
}

// Absent gives the default; present must be a string (null included in "not a string").
std::expected<std::string, std::string> text_or(const Json& entry, const char* key, std::size_t index,
                                                std::string fallback) {
    if (!entry.contains(key)) return fallback;
    return required_text(entry, key, index);
}

// Absent or null gives none.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& entry, const char* key,
                                                                     std::size_t index) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string or null for `{}` in {}",
                                           core::json_type_name(*it), key, where(index)));
    return std::optional<std::string>{it->get<std::string>()};
}

std::expected<WorkerManifest, std::string> manifest_from_json(const Json& doc) {
    if (!doc.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct WorkerManifest", core::json_type_name(doc)));
    const auto workers = doc.find("workers");
    if (workers == doc.end()) return std::unexpected(std::string("missing field `workers`"));
    if (!workers->is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence for `workers`", core::json_type_name(*workers)));
    WorkerManifest manifest;
    for (std::size_t i = 0; i < workers->size(); ++i) {
        const auto& entry = (*workers)[i];
        if (!entry.is_object())
            return std::unexpected(fmt::format("invalid type: {}, expected struct WorkerSpec in {}",
                                               core::json_type_name(entry), where(i)));
        WorkerSpec spec;
        // Fields are checked in a fixed order and the first bad one is reported. One bad entry
        // refuses the whole manifest, even for commands served by other entries.
        auto command = required_text(entry, "command", i);
        if (!command) return std::unexpected(command.error());
        auto worker = required_text(entry, "worker", i);
        if (!worker) return std::unexpected(worker.error());
        auto version = required_text(entry, "version", i);
        if (!version) return std::unexpected(version.error());
        // The fallback is the fresh spec's own initial value, so the defaults are set in one
        // place, the WorkerSpec declaration.
        auto entrypoint = text_or(entry, "entrypoint", i, spec.entrypoint);
        if (!entrypoint) return std::unexpected(entrypoint.error());
        auto root = text_or(entry, "entrypoint_root", i, spec.entrypoint_root);
        if (!root) return std::unexpected(root.error());
        auto owner = optional_text(entry, "owner", i);
        if (!owner) return std::unexpected(owner.error());
        auto reason = optional_text(entry, "retained_reason", i);
        if (!reason) return std::unexpected(reason.error());
        spec.command = std::move(*command);
        spec.worker = std::move(*worker);
        spec.version = std::move(*version);
        spec.entrypoint = std::move(*entrypoint);
        spec.entrypoint_root = std::move(*root);
        spec.owner = std::move(*owner);
        spec.retained_reason = std::move(*reason);
        manifest.workers.push_back(std::move(spec));
    }
    return manifest;
}

}  // namespace

Result<ProjectLayout> discover_worker_layout() { return config::discover_project_layout(); }

fs::path worker_manifest_path(const ProjectLayout& layout) { return layout.root / "python" / "worker_manifest.json"; }

Result<WorkerManifest> load_worker_manifest(const fs::path& path) {
    auto text = core::read_text_file(path);
    if (!text) return core::fail(std::move(text.error()));
    auto doc = core::parse_json(*text);
    if (!doc) return core::fail(VelmoraError::json_error(path, doc.error().message, doc.error().line, doc.error().column));
    DuplicateKeyScan scan;
    // The text has already parsed once, so this pass is run for its duplicate check alone. A stop
    // with no key recorded isn't reported as a duplicate; the listed keys are all non-empty, so an
    // empty string can mean "none".
    if (!Json::sax_parse(*text, &scan) && !scan.duplicate.empty())
        return core::fail(core::json_shape_error(path, fmt::format("duplicate field `{}`", scan.duplicate)));
    auto manifest = manifest_from_json(*doc);
    if (!manifest) return core::fail(core::json_shape_error(path, manifest.error()));
    return std::move(*manifest);
}

Result<WorkerSpec> find_worker(const ProjectLayout& layout, const std::vector<std::string>& args) {
    if (args.empty()) return core::fail_message("pybridge command is empty");
    // Trimmed for the lookup only: " sync " finds "sync", while run_worker still passes the
    // argument on as it was given.
    const std::string name(core::trim_unicode(core::utf8_lossy(args.front())));
    if (name.empty()) return core::fail_message("pybridge command is empty");
    const auto path = worker_manifest_path(layout);
    auto manifest = load_worker_manifest(path);
    if (!manifest) return core::fail(std::move(manifest.error()));
    // The entry's own command isn't trimmed, so one written with outer spaces can't match.
    for (const auto& spec : manifest->workers)
        if (spec.command == name) return spec;
    return core::fail_message(
        fmt::format("pybridge worker '{}' is not listed in {}", name, core::utf8_lossy(path.native())));
}

Result<fs::path> validate_worker_entrypoint(std::string_view entrypoint) {
    const fs::path entry{std::string(core::trim_unicode(entrypoint))};
    bool escapes = false;
    // Compared part by part, so "a/../b.py" is refused while "a..b.py" passes. This looks at the
    // text alone; whether the script exists isn't tested.
    for (const auto& part : entry)
        if (part == "..") escapes = true;
    if (entry.empty() || entry.is_absolute() || escapes)
        return core::fail_message(fmt::format("invalid pybridge worker entrypoint: {}", core::utf8_lossy(entrypoint)));
    return entry;
}

Result<fs::path> resolve_worker_entrypoint(const ProjectLayout& layout, const WorkerSpec& spec, const fs::path& entry) {
    // Joining an absolute path with / would drop the root altogether, so entry must have passed
    // validate_worker_entrypoint. An unknown root name is refused here and not at load, so it
    // fails only the worker that uses it.
    if (spec.entrypoint_root == "engine_root") return layout.root / entry;
    if (spec.entrypoint_root == "python_root") return layout.python_root / entry;
    return core::fail_message(fmt::format("invalid pybridge worker entrypoint_root: {}", spec.entrypoint_root));
}

}  // namespace velmora::pybridge
