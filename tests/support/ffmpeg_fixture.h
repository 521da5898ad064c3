// Audio fixtures made at run time with the ffmpeg tool (scripts/setup.sh
// installs it) from synthetic signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Per channel a 1 kHz sine of the given amplitude, at rate Hz for seconds
// with the named layout ("mono", "stereo", "5.1"), encoded by ffmpeg with
// the output options (codec, container) into temp_path(name). Returns the
// path; a failed run is a test failure and gives "".
std::string sine_file(const std::string& name, uint32_t rate, double seconds, const std::vector<double>& amplitudes,
                      const std::string& layout, const std::vector<std::string>& output_options);

// The files' bytes one after another in temp_path(name), as cat joins them.
std::string join_files(const std::string& name, const std::vector<std::string>& parts);

}  // namespace test_support
