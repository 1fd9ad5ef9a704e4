#pragma once
// The file name the pipeline gives a work folder's script: "<stem>+拉片.md", the stem being the
// folder's name without its "_output" ending. One function for the pipeline and the commands
// that look for its script; only the stand-in for a folder without a name differs.
#include "velmora/pipeline/script/plan.hpp"

namespace velmora::cli {

using pipeline::work_dir_script_name;

}  // namespace velmora::cli
