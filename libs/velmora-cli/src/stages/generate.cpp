/*
 * Runs script generation through the retained worker or natively. The legacy path forwards the
 * skip flags as worker arguments, while the native path writes the breakdown CSV before the script
 * and stops at the first failure.
 */
#include "velmora/cli/stages/generate.hpp"

#include "velmora/cli/commands/handlers.hpp"
#include "velmora/core/console.hpp"
#include "velmora/pybridge/manifest.hpp"
#include "velmora/pybridge/worker_run.hpp"

namespace velmora::cli {

std::vector<std::string> generate_legacy_worker_args(const GenerateArgs& args) {
    std::error_code ec;
    fs::path work = fs::absolute(args.work_dir, ec);
    // When no absolute path can be formed, the directory is passed on as it was given.
    if (ec) work = args.work_dir;
    std::vector<std::string> out{"generate", work.native()};
    if (args.skip_script) out.emplace_back("--skip-script");
    if (args.skip_analysis) out.emplace_back("--skip-analysis");
    if (args.skip_csv) out.emplace_back("--skip-csv");
    return out;
}

Status run_generate(GenerateArgs args) {
    if (args.legacy) {
        auto layout = pybridge::discover_worker_layout();
        if (!layout) return core::fail(std::move(layout.error()));
        return pybridge::run_worker(*layout, generate_legacy_worker_args(args));
    }
    if (args.skip_script) {
        // Skipping both outputs counts as success and touches no file.
        if (args.skip_csv) {
            core::print_line("all Layer 2 outputs skipped");
            return {};
        }
        return run_breakdown_csv(WorkDirArgs{args.work_dir});
    }
    if (args.native_script) core::print_line("--native-script is already the default in the native CLI");
    if (!args.skip_csv)
        if (auto ok = run_breakdown_csv(WorkDirArgs{args.work_dir}); !ok) return ok;
    // The directory is moved only here because the CSV step above still reads it.
    ScriptNativeArgs script;
    script.work_dir = std::move(args.work_dir);
    return run_script_native(std::move(script));
}

}  // namespace velmora::cli
