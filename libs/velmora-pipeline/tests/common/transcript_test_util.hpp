#pragma once
// Small file helpers shared by the transcript tests.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "velmora/core/io.hpp"
#include "velmora/testsupport/files.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::pipeline::test_support {

using velmora::testsupport::TempDir;

using velmora::testsupport::read_file;
using velmora::testsupport::write_file;

}  // namespace velmora::pipeline::test_support
