#pragma once
// The `process` run: options checked, work folder fixed and locked, the stage sequence under a
// crash guard, the credit hold closed and the run's bookkeeping written.
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/cli/process/delivery_layout.hpp"
#include "velmora/cli/process/gateway_hold.hpp"
#include "velmora/cli/program/args.hpp"
#include "velmora/core/error.hpp"

namespace velmora::cli {

inline constexpr std::string_view kEngineVersion = "0.4.26";

struct ProcessRunContext {
    const fs::path& work_dir;
    std::optional<GatewayHold>& gateway_hold;  // filled by the preflight
    const fs::path& video;                     // canonical
    const ProcessArgs& args;
    const std::optional<DeliveryLayout>& delivery_layout;
    const std::optional<fs::path>& output_root;  // handed to the stages that derive their folder
    RunHandOver& hand_over;                      // taken when the product's publication begins
};

// A variable set for one scope and put back (or removed) when the guard goes. Main thread only.
class EnvVarGuard {
public:
    EnvVarGuard() = default;
    EnvVarGuard(std::string name, const std::string& value);
    EnvVarGuard(EnvVarGuard&& other) noexcept;
    EnvVarGuard& operator=(EnvVarGuard&&) = delete;
    EnvVarGuard(const EnvVarGuard&) = delete;
    ~EnvVarGuard();
    bool armed() const { return name_.has_value(); }

private:
    std::optional<std::string> name_;
    std::optional<std::string> previous_;
};

core::Status load_user_characters_option(const fs::path& path);
// VELMORA_WHOLE_EPISODE_VIDEO set to the video while the guard lives, when the gateway offers
// whole-episode speaker identification; otherwise a guard that does nothing.
EnvVarGuard enable_whole_episode_video_env(const fs::path& video);
bool has_whole_episode_speaker_applied(const fs::path& work_dir);
bool has_user_token();

core::Status run_process_native(ProcessRunContext& context);
core::Status finish_process_run(const fs::path& work_dir, const fs::path& video, core::Status result);

}  // namespace velmora::cli
