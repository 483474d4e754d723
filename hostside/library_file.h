#pragma once
// A library file read before it is handed to the loader. dlopen maps every
// loadable segment as the program headers describe it; a segment that lies
// past the end of a truncated file is mapped all the same, and the first
// touch of it faults (SIGBUS) inside the loader, where no host can recover.
// The same holds for the sections of a PE file under LoadLibrary. Shared by
// quorvel-sim, quorvel-check and the test host.
#include <string>

namespace quorvel::hostside {

// Why the file at `path` cannot be loaded safely, or an empty text. Checks an
// ELF file (32 or 64 bit, either byte order): its header, its program
// headers and every loadable or dynamic segment lie within the file; a PE
// file: its headers, section table and every section's raw data lie within
// the file. Any other content is left to the loader, which refuses it.
std::string libraryFileProblem(const std::string& path);

}  // namespace quorvel::hostside
