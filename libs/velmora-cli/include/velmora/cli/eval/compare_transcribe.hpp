#pragma once
// `compare-transcribe`: the first audio chunks of a work folder transcribed again by a candidate
// provider through the retained worker, and compared with the transcripts already there.
#include <string>

namespace velmora::cli {

// "<unix seconds>-<pid>".
std::string make_compare_run_id();

}  // namespace velmora::cli
