// Archives a directory with the file utilities' ZipArchiveDirectory, so that a test can set
// the archive of the Windows build beside that of the Linux build (the backend knows an
// extension by the hashes of this archive).
//
//   archive_directory SOURCE_DIR DESTINATION.zip
#include <cstdio>
#include <string>

#include "qz_scanner/utils/zip_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: archive_directory SOURCE_DIR DESTINATION.zip\n");
    return 2;
  }
  auto done = utils::ZipArchiveDirectory(argv[1], argv[2]);
  if (!done) {
    std::fprintf(stderr, "archive_directory: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
