// The run's temporary directories and files: the working directory, each scanner's
// directory inside it, and the copies and archives made there. Safe to call from several
// tasks at once. A temporary file comes as a WorkFile, which holds a unit of the run's file
// work (file_work.h) for as long as the file is being written: once the run has stopped its
// file work, CreateTempFileWithExt refuses with "File work refused: the scan has stopped",
// and shutdown waits for the files still held before it deletes the working directory.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/file_work.h"

namespace utils {

// A new directory inside `parent` (the system temporary directory when empty) named
// `prefix` and nine random decimal digits (zero-padded), readable by its owner only
// (mode 0700 whatever the umask; an owner-only DACL on Windows); a name already taken is
// drawn again, up to 10000 times. Fails with "Error while creating temp dir: %s".
base::Result<std::string> CreateTempWorkingDir(const std::string& parent, const std::string& prefix);

// A new empty file inside `dir` (the system temporary directory when empty) named nine
// random decimal digits followed by `ext` (with its dot), readable by its owner only
// (mode 0600 whatever the umask; an owner-only DACL on Windows). The final name itself is
// created exclusively (O_CREAT|O_EXCL; CREATE_NEW on Windows): a name that exists, whoever
// made it, is never opened or replaced but drawn again, up to 10000 times. The
// platform's error is returned as it is.
class WorkFile {
 public:
  WorkFile(std::string path, FileWork work) : path_(std::move(path)), work_(std::move(work)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FileWork work_;  // ends with the handle: hold it until the file is written and closed
};
base::Result<WorkFile> CreateTempFileWithExt(FileWorkGate& gate, const std::string& dir, const std::string& ext);

// Tests only: the nine digits of the temporary names above come from `source` (nullptr:
// random again).
void SetTempNameSourceForTesting(std::function<std::string()> source);

}  // namespace utils
