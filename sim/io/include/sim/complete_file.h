// Files that appear complete or not at all: the contents go to an unnamed (or
// temporary) file in the same folder, reach the disk, and only then get the
// final name. A process killed half way leaves no file under that name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Creates `path` holding `size` bytes of `fill`. Returns false, touching
// nothing, when `path` exists already (also when another process made it
// meanwhile). Throws std::runtime_error naming the file when it cannot be
// made ("cannot create", "cannot write").
bool create_file_complete(const std::string& path, size_t size, uint8_t fill);

}  // namespace sim
